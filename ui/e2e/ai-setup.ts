// Shared start-up of the AI connections, test chat and usage browser tests: one browser and
// static site per file, a fresh fake engine with the AI fixtures per test.
import { mkdirSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, expect } from "vitest";
// @ts-ignore plain JS test fixture
import { aiShop } from "../../tests/ui/ai-fixtures.mjs";
import { DIST, guard, launch, startFakeEngine, startStaticServer, type Browser } from "./harness";

export const SHOTS = resolve(__dirname, "../test-results");

export interface Setup {
  fx: ReturnType<typeof aiShop>;
  engine: any;
  called(ch: string): any[];
  open(pageId: string, opts?: { wait?: string }): Promise<{ page: Page; errors: string[]; outside: string[] }>;
}

export function useAiSetup(): Setup {
  let browser: Browser;
  let site: { base: string; close(): Promise<void> };
  const s = {} as Setup;

  beforeAll(async () => {
    mkdirSync(SHOTS, { recursive: true });
    site = await startStaticServer(DIST);
    browser = await launch();
  });
  afterAll(async () => {
    await browser?.close();
    await site?.close();
  });
  beforeEach(async () => {
    s.fx = aiShop();
    s.engine = await startFakeEngine({ token: "tk", origins: [site.base], channels: s.fx.channels });
  });
  afterEach(async () => {
    for (const p of browser.context.pages()) await p.close().catch(() => {});
    await s.engine?.close();
  });

  s.called = (ch) => s.engine.calls.filter((c: any) => c.ch === ch);
  s.open = async (pageId, opts = {}) => {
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
    await page.goto(`${site.base}/?motor=${encodeURIComponent(s.engine.base)}&token=tk`);
    await page.waitForSelector(opts.wait ?? ".main h1");
    await expect.poll(() => s.engine.subscribers()).toBeGreaterThan(0);
    await expect.poll(() => s.engine.pending).toBe(0);
    return { page, ...g };
  };
  return s;
}
