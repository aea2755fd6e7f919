// Shared set-up of the browser tests of the catalogue, documents and training pages: one
// browser and static site per file, a fresh fake engine with the page's fixtures per test.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, expect } from "vitest";
import { DIST, guard, launch, startFakeEngine, startStaticServer, type Browser } from "./harness";

export const SHOTS = resolve(__dirname, "../test-results");

interface Fixture {
  state: any;
  channels: Record<string, (args: any[]) => unknown>;
}

export interface Env<F extends Fixture> {
  fx: F;
  engine: any;
  media: string;
  open(pageId: string, ready: string): Promise<{ page: Page; errors: string[]; outside: string[] }>;
  called(ch: string): any[][];
  quiet(): Promise<void>;
  shot(page: Page, name: string): Promise<void>;
}

export function pageEnv<F extends Fixture>(make: () => F, prepareMedia?: (dir: string) => void): Env<F> {
  let browser: Browser;
  let site: { base: string; close(): Promise<void> };
  const env = { media: "" } as Env<F>;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    env.media = mkdtempSync(join(tmpdir(), "kvt-ui-media-"));
    prepareMedia?.(env.media);
    site = await startStaticServer(DIST);
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    await site?.close();
    if (env.media) rmSync(env.media, { recursive: true, force: true });
  });

  beforeEach(async () => {
    env.fx = make();
    env.engine = await startFakeEngine({ token: "tk", origins: [site.base], mediaDir: env.media, channels: env.fx.channels });
  });

  afterEach(async () => {
    for (const p of browser.context.pages()) await p.close().catch(() => {});
    await env.engine?.close();
  });

  env.called = (ch) => env.engine.calls.filter((c: any) => c.ch === ch).map((c: any) => c.args);
  env.quiet = async () => {
    await expect.poll(() => env.engine.pending).toBe(0);
  };

  // Opens the app on the given page, waits until its start loads are answered, then forgets
  // the calls so far: what a test counts is what its own actions caused.
  env.open = async (pageId, ready) => {
    const page = await browser.context.newPage();
    const g = await guard(page);
    await page.addInitScript((id: string) => {
      if (!sessionStorage.getItem("kvt-test")) {
        localStorage.clear();
        localStorage.setItem("kvt-page", id);
        sessionStorage.setItem("kvt-test", "1");
      }
    }, pageId);
    page.setDefaultTimeout(30000);
    await page.goto(`${site.base}/?motor=${encodeURIComponent(env.engine.base)}&token=tk`);
    await page.waitForSelector(ready);
    await expect.poll(() => env.engine.subscribers()).toBeGreaterThan(0);
    await env.quiet();
    env.engine.calls.length = 0;
    return { page, errors: g.errors, outside: g.outside };
  };

  // The main area scrolls on its own, so the window is made as tall as the page for the picture.
  env.shot = async (page, name) => {
    const h = await page.evaluate(() => {
      const m = document.querySelector(".main") as HTMLElement;
      return Math.max(820, m.scrollHeight);
    });
    await page.setViewportSize({ width: 1280, height: Math.min(h, 3000) });
    await page.waitForFunction(() => [...document.images].every((i) => i.complete && i.naturalWidth > 0));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.screenshot({ path: resolve(SHOTS, name + ".png") });
    await page.setViewportSize({ width: 1280, height: 820 });
  };

  return env;
}
