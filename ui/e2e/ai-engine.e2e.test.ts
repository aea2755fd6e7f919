// The AI pages against the real engine in developer HTTP mode, its Gemini adapter pointed at
// a fake Gemini on 127.0.0.1: a connection is added, tested and used in the test chat.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, openSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-ignore plain JS test helper
import { startFakeGemini } from "../../tests/ui/fake-gemini.mjs";
import { DIST, guard, launch, startStaticServer, type Browser } from "./harness";

const BIN = resolve(__dirname, "../../build/release/engine/kvt-backend");
const KEY = "AIza-fake-key-1";
const TOKEN = "ui-real-engine-token";
const built = existsSync(BIN);
if (!built) console.warn(`ai-engine e2e skipped: ${BIN} is not built (cmake --build build/release --target kvt-backend)`);

describe.skipIf(!built)("AI pages with the real engine", () => {
  let browser: Browser;
  let site: { base: string; close(): Promise<void> };
  let gemini: any;
  let engine: ChildProcess;
  let dir: string;
  let base = "";

  const api = async (ch: string, ...args: unknown[]) => {
    const res = await fetch(base + "/api", {
      method: "POST",
      headers: { "content-type": "application/json", "x-kvt-token": TOKEN },
      body: JSON.stringify({ ch, args }),
    });
    const body = await res.json();
    if (!body.ok) throw new Error(body.error);
    return body.out;
  };

  beforeAll(async () => {
    gemini = await startFakeGemini({ key: KEY, models: ["gemini-3.1-flash-lite", "gemini-3.8-flash", "gemini-exp-1"] });
    dir = mkdtempSync(join(tmpdir(), "kvt-ui-engine-"));
    const errFile = join(dir, "stderr.txt");
    engine = spawn(BIN, ["-data", join(dir, "data"), "-http", "127.0.0.1:0"], {
      env: { ...process.env, KVT_HTTP_TOKEN: TOKEN, KVT_GEMINI_BASE_URL: gemini.base, GEMINI_API_KEY: "" },
      stdio: ["ignore", "ignore", openSync(errFile, "w")],
    });
    // the engine prints its address once it listens
    for (let i = 0; i < 400 && !base && engine.exitCode === null; i++) {
      const m = /motor=(http:\/\/127\.0\.0\.1:\d+)/.exec(existsSync(errFile) ? readFileSync(errFile, "utf8") : "");
      if (m) base = m[1];
      else await new Promise((r) => setTimeout(r, 50));
    }
    expect(base, readFileSync(errFile, "utf8")).not.toBe("");
    await api("settings:set", { onboarded: true, locale: "tr", business: { name: "Deniz Butik" } });
    site = await startStaticServer(DIST);
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    await site?.close();
    if (engine && engine.exitCode === null) {
      const gone = new Promise((r) => engine.once("exit", r));
      engine.kill("SIGTERM");
      await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
      if (engine.exitCode === null) engine.kill("SIGKILL");
    }
    await gemini?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  it("adds a connection, tests it and answers in the test chat", async () => {
    const page = await browser.context.newPage();
    const g = await guard(page);
    page.setDefaultTimeout(30000);
    await page.addInitScript(() => localStorage.setItem("kvt-page", "ai"));
    await page.goto(`${site.base}/?motor=${encodeURIComponent(base)}&token=${TOKEN}`);
    await page.waitForSelector("#ai-add");
    expect(await page.locator("#ai-chain").innerText()).toContain("Henüz bağlantı yok.");

    await page.click("#ai-add");
    await page.waitForSelector('.modal .model-row[data-model="gemini-3.1-flash-lite"]');
    await page.fill("#pe-name", "Deneme hesabı");
    await page.fill("#pe-key", KEY);
    await page.click("#pe-live");
    await page.waitForSelector("#pe-other");
    expect(await page.locator('.model-row[data-model="gemini-4-argon"] .pill.bad').innerText()).toBe("Hesabınızda görünmüyor");
    expect(await page.locator("#pe-other option").allInnerTexts()).toEqual(["—", "gemini-exp-1"]);

    await page.click("#pe-save");
    await page.waitForSelector(".modal .notice.info >> text=Bağlantı çalışıyor");
    expect(await page.locator(".modal .notice.info >> nth=1").innerText()).toMatch(/^Bağlantı çalışıyor — \d+,\d sn · “tamam”$/);
    // a second save from the same editor keeps the one connection
    await page.click("#pe-save");
    await expect.poll(() => gemini.generated().length).toBe(2);
    await page.waitForSelector(".modal .notice.info >> text=Bağlantı çalışıyor");
    const settings = await api("settings:get");
    expect(settings.ai.profiles.map((p: any) => [p.name, p.model, p.hasKey])).toEqual([["Deneme hesabı", "gemini-3.1-flash-lite", true]]);
    expect(settings.ai.chain).toEqual([settings.ai.profiles[0].id]);
    expect(gemini.requests.every((r: any) => r.key === KEY)).toBe(true);
    await page.click("#pe-close");
    const row = `.chain-row[data-id="${settings.ai.profiles[0].id}"]`;
    await page.waitForSelector(`${row} .badges .pill.ok`);
    expect(await page.locator(`${row} .badges .pill`).allInnerTexts()).toEqual(["Ana bağlantı", "Şu an kullanılıyor"]);

    await page.click('[data-page="test"]');
    await page.waitForSelector(".tc-pane");
    expect(await page.locator(".tc-head b").innerText()).toBe("Deneme hesabı");
    await page.fill("#tc-text", "Merhaba, fiyat alabilir miyim?");
    await page.click("#tc-send");
    await page.waitForSelector(".tc-meta", { timeout: 60000 });
    expect(await page.locator(".tc-msg.sys").count()).toBe(0);
    expect(await page.locator(".tc-msg.out").allInnerTexts()).toEqual(["Merhaba, ben deneme temsilcisiyim."]);
    expect(await page.locator(".tc-meta").innerText()).toMatch(/^\d+,\d sn · \d+ token/);
    const turn = gemini.generated().at(-1);
    expect(JSON.stringify(turn.body.contents)).toContain("Merhaba, fiyat alabilir miyim?");

    // the turn's model calls are counted on the usage page under the connection's name
    await page.click('[data-page="usage"]');
    await page.waitForSelector("#usage tbody tr td b");
    expect(await page.locator("#usage tbody tr >> nth=0 >> td >> nth=0").innerText()).toBe("Deneme hesabı\ngemini-3.1-flash-lite");
    await page.screenshot({ path: resolve(__dirname, "../test-results/usage-real-engine.png"), fullPage: true });
    expect(g.errors).toEqual([]);
    expect(g.outside).toEqual([]);
    await page.close();
  });
});
