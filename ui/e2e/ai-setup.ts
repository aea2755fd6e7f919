// Shared start-up of the AI connections, test chat and usage browser tests: one browser and
// static site per file, a fresh fake engine with the AI fixtures per test.
import type { Page } from "playwright-core";
import { expect } from "vitest";
// @ts-ignore plain JS test fixture
import { aiShop } from "../../tests/ui/ai-fixtures.mjs";
import { SHOTS, useShop } from "./harness";

export { SHOTS };

export interface Setup {
  fx: ReturnType<typeof aiShop>;
  engine: any;
  called(ch: string): any[];
  open(pageId: string, opts?: { wait?: string }): Promise<{ page: Page; errors: string[]; outside: string[] }>;
}

export function useAiSetup(): Setup {
  const shop = useShop(aiShop);
  const s = {
    get fx() {
      return shop.fx;
    },
    get engine() {
      return shop.engine;
    },
  } as Setup;

  s.called = (ch) => s.engine.calls.filter((c: any) => c.ch === ch);
  s.open = async (pageId, opts = {}) => {
    const opened = await shop.newPage(pageId);
    await opened.page.waitForSelector(opts.wait ?? ".main h1");
    await expect.poll(() => s.engine.subscribers()).toBeGreaterThan(0);
    await expect.poll(() => s.engine.pending).toBe(0);
    return opened;
  };
  return s;
}
