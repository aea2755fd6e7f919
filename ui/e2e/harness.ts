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
