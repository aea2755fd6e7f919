// Shared set-up of the browser tests of the catalogue, documents and training pages: one
// browser and static site per file, a fresh fake engine with the page's fixtures per test.
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { expect } from "vitest";
import { SHOTS, useShop } from "./harness";

export { SHOTS };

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
  const shop = useShop(make, { media: prepareMedia ?? (() => {}) });
  const env = {
    get fx() {
      return shop.fx;
    },
    get engine() {
      return shop.engine;
    },
    get media() {
      return shop.media;
    },
  } as Env<F>;

  env.called = (ch) => env.engine.calls.filter((c: any) => c.ch === ch).map((c: any) => c.args);
  env.quiet = async () => {
    await expect.poll(() => env.engine.pending).toBe(0);
  };

  // Opens the app on the given page, waits until its start loads are answered, then forgets
  // the calls so far: what a test counts is what its own actions caused.
  env.open = async (pageId, ready) => {
    const opened = await shop.newPage(pageId);
    await opened.page.waitForSelector(ready);
    await expect.poll(() => env.engine.subscribers()).toBeGreaterThan(0);
    await env.quiet();
    env.engine.calls.length = 0;
    return opened;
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
