import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
// @ts-ignore plain JS test helper
import { startFakeEngine, startStaticServer } from "../../tests/ui/fake-engine.mjs";

export const DIST = resolve(__dirname, "../dist");

export { startFakeEngine, startStaticServer };

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), "kvt-ui-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-quic",
    ],
    viewport: { width: 1280, height: 820 },
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Every request that would leave the machine is refused and remembered; page errors are kept.
export async function guard(page: Page) {
  const outside: string[] = [];
  const errors: string[] = [];
  await page.route(/^(?!https?:\/\/(127\.0\.0\.1|localhost)[:/]|data:|kvt:)/, (r) => {
    outside.push(r.request().url());
    return r.abort();
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  return { outside, errors };
}

// Holds every timer of at least `minMs` (the start-load back-off) until the test fires it, so
// retry rounds happen exactly when the test says. Shorter timers (rendering) run as usual.
export async function holdTimers(page: Page, minMs: number) {
  await page.addInitScript((min: number) => {
    const w = window as any;
    const realSet = window.setTimeout.bind(window);
    const realClear = window.clearTimeout.bind(window);
    const held = new Map<number, { fn: () => void; ms: number }>();
    const fired: number[] = [];
    let next = 1e9;
    w.setTimeout = (fn: any, ms?: number, ...rest: unknown[]) => {
      if (typeof fn === "function" && typeof ms === "number" && ms >= min) {
        const id = ++next;
        held.set(id, { fn: () => fn(...rest), ms });
        return id;
      }
      return realSet(fn, ms, ...rest);
    };
    w.clearTimeout = (id?: number) => {
      if (id !== undefined && held.delete(id)) return;
      realClear(id);
    };
    w.__timers = {
      held: () => [...held.values()].map((t) => t.ms),
      fired: () => fired.slice(),
      fire() {
        for (const [id, t] of [...held]) {
          held.delete(id);
          fired.push(t.ms);
          t.fn();
        }
      },
    };
  }, minMs);
}
