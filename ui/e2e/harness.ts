import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach } from "vitest";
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
    // Debian's headless build of Chromium: the same engine without the desktop browser around it,
    // about half the processor time per page.
    executablePath: "/usr/bin/chromium-headless-shell",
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

export const SHOTS = resolve(__dirname, "../test-results");

export interface ShopEnv<F> {
  readonly fx: F;
  readonly engine: any;
  readonly browser: Browser;
  readonly base: string; // the static site of the built interface
  readonly media: string; // the fake engine's media folder ("" without one)
  url(): string;
  // A new page on the interface with empty storage (kept over reloads inside one test) and the
  // page id remembered; `before` runs ahead of the first load.
  newPage(pageId?: string, before?: (page: Page) => Promise<void> | void): Promise<{ page: Page; errors: string[]; outside: string[] }>;
}

// One browser and static site per test file, a fresh fake engine with fresh fixtures per test,
// and no page left over from the test before (a failed test does not reach its own close).
export function useShop<F extends { channels: Record<string, unknown> }>(
  make: () => F,
  opts: { media?: (dir: string) => void; ready?: (fx: F, engine: any) => void } = {},
): ShopEnv<F> {
  let browser: Browser;
  let site: { base: string; close(): Promise<void> };
  let fx: F;
  let engine: any;
  let media = "";

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    if (opts.media) {
      media = mkdtempSync(join(tmpdir(), "kvt-ui-media-"));
      opts.media(media);
    }
    site = await startStaticServer(DIST);
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
    if (media) rmSync(media, { recursive: true, force: true });
  });
  beforeEach(async () => {
    fx = make();
    engine = await startFakeEngine({ token: "tk", origins: [site.base], mediaDir: media || null, channels: fx.channels });
    opts.ready?.(fx, engine);
  });
  afterEach(async () => {
    for (const p of browser.context.pages()) await p.close().catch(() => {});
    await engine?.close();
  });

  const env: ShopEnv<F> = {
    get fx() {
      return fx;
    },
    get engine() {
      return engine;
    },
    get browser() {
      return browser;
    },
    get base() {
      return site.base;
    },
    get media() {
      return media;
    },
    url: () => `${site.base}/?motor=${encodeURIComponent(engine.base)}&token=tk`,
    async newPage(pageId = "", before) {
      const page = await browser.context.newPage();
      const g = await guard(page);
      await before?.(page);
      await page.addInitScript((id: string) => {
        if (!sessionStorage.getItem("kvt-test")) {
          localStorage.clear();
          if (id) localStorage.setItem("kvt-page", id);
          sessionStorage.setItem("kvt-test", "1");
        }
      }, pageId);
      page.setDefaultTimeout(30000);
      await page.goto(env.url());
      return { page, errors: g.errors, outside: g.outside };
    },
  };
  return env;
}
