import { NoticesOpener } from "./notices";

export function AppRoot() {
  return <NoticesOpener />;
}
