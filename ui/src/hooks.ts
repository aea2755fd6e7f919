import { useEffect, useRef } from "preact/hooks";
import type { EventHandler } from "./bridge";

// One subscription for the component's lifetime; each event goes to the latest handler given.
export function useEngineEvent(handler: EventHandler): void {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => window.api.on((ev, p) => latest.current(ev, p)), []);
}
