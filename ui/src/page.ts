// What every page shares with the root: the context it gets and the storage keys the root and
// the pages hand over to each other. Pages import this, never the root, so imports run one way.
import type { FunctionComponent } from "preact";
import type { WaStatus } from "./widgets";

export type Settings = Record<string, any>;

export interface PageContext {
  settings: Settings;
  reload: () => Promise<void>;
  info: Record<string, any>;
  wa: WaStatus;
  reloadWa: () => Promise<void>;
  go: (id: string) => void;
}

export type Page = FunctionComponent<{ ctx: PageContext }>;

// Storage that cannot be used is ignored.
export const PAGE_KEY = "kvt-page";
export const OPEN_CONV_KEY = "kvt-open-conv";
export const LANG_KEY = "kvt-lang"; // the language of the last settings load

export function storageGet(kind: "local" | "session", key: string): string | null {
  try {
    return (kind === "local" ? localStorage : sessionStorage).getItem(key);
  } catch {
    return null;
  }
}

export function storageSet(kind: "local" | "session", key: string, value: string): void {
  try {
    (kind === "local" ? localStorage : sessionStorage).setItem(key, value);
  } catch {
    // nothing is remembered
  }
}
