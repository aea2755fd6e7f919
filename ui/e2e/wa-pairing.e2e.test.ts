// WhatsApp from the home page: the real engine in developer HTTP mode, pointed at the fake
// WhatsApp server with its simulated phone and customers, and at a fake Gemini. The phone scans
// the QR code shown on the page (read back from the picture itself) or takes the pairing code
// the page shows; the page then shows the account as connected, with the name the app-state
// sync brings; a customer writes through the fake server's command line and the agent's answer
// shows on the conversations page.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import type { Page } from "playwright-core";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
// @ts-ignore plain JS test helper
import { startFakeGemini } from "../../tests/ui/fake-gemini.mjs";
import { DIST, guard, launch, startStaticServer, type Browser } from "./harness";

const ROOT = resolve(__dirname, "../..");
const BIN = join(ROOT, "build/release/engine/kvt-backend");
// The release build of scripts/test has no tests; the sanitizer build's fake serves as well.
const FAKE =
  ["build/release", "build/asan"].map((b) => join(ROOT, b, "tests/fakes/wa/fake_wa_server")).find((f) => existsSync(f)) ??
  join(ROOT, "build/release/tests/fakes/wa/fake_wa_server");
const SHOTS = join(ROOT, "build/test-results/ui");
const TOKEN = "ui-wa-pairing-token";
const KEY = "AIza-fake-wa-key";
const hasReader = spawnSync("zbarimg", ["--version"]).status === 0;
// writes a long history beside the running engine
const hasSqlite = spawnSync("sqlite3", ["--version"]).status === 0;
const ready = existsSync(BIN) && existsSync(FAKE) && hasReader;
if (!ready)
  console.warn(
    `wa-pairing e2e skipped: needs ${BIN} and ${FAKE} (cmake --build build/release --target kvt-backend fake_wa_server) and zbarimg (zbar-tools)`,
  );

// The fake server's standard output, line by line, with waits for what comes next.
function follow(proc: ChildProcess) {
  const lines: string[] = [];
  const times: number[] = []; // when each line came
  createInterface({ input: proc.stdout! }).on("line", (l) => {
    lines.push(l);
    times.push(Date.now());
  });
  return {
    lines,
    times,
    async next(pred: (l: string) => boolean, ms = 20000): Promise<string> {
      for (const end = Date.now() + ms; Date.now() < end; ) {
        const hit = lines.find(pred);
        if (hit !== undefined) return hit;
        await new Promise((r) => setTimeout(r, 50));
      }
      throw new Error(`fake_wa_server said only:\n${lines.join("\n")}`);
    },
  };
}

// What a phone's camera reads in a PNG data URL.
function readQR(dataURL: string, dir: string): string {
  const file = join(dir, "shown-qr.png");
  writeFileSync(file, Buffer.from(dataURL.replace(/^data:image\/png;base64,/, ""), "base64"));
  const out = spawnSync("zbarimg", ["--raw", "-q", "-Sdisable", "-Sqrcode.enable", file], { encoding: "utf8" });
  return out.status === 0 ? out.stdout.replace(/\n$/, "") : "";
}

async function stop(proc: ChildProcess | undefined) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
  const gone = new Promise((r) => proc.once("exit", r));
  proc.kill("SIGTERM");
  await Promise.race([gone, new Promise((r) => setTimeout(r, 5000))]);
  if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGKILL");
}

describe.skipIf(!ready)("WhatsApp with the real engine and the fake server", () => {
  let browser: Browser;
  let site: { base: string; close(): Promise<void> };
  let gemini: any;
  // One fresh world per test: the fake server, a data folder and the engine on it.
  let fake: ChildProcess;
  let said: ReturnType<typeof follow>;
  let engine: ChildProcess;
  let dir: string;
  let errFile: string;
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
    mkdirSync(SHOTS, { recursive: true });
    gemini = await startFakeGemini({ key: KEY });
    site = await startStaticServer(DIST);
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    await site?.close();
    await gemini?.close();
  });

  beforeEach(async () => {
    dir = mkdtempSync(join(tmpdir(), "kvt-ui-wa-"));
    const data = join(dir, "data");
    mkdirSync(data, { mode: 0o700 });
    const ca = join(dir, "ca.pem");
    fake = spawn(FAKE, ["--protocol", join(data, "wa-protocol.json"), "--ca", ca], {
      stdio: ["pipe", "pipe", "inherit"],
      env: { ...process.env, ASAN_OPTIONS: "detect_leaks=0" },
    });
    said = follow(fake);
    const url = (await said.next((l) => l.startsWith("url "))).slice(4);
    expect(url).toMatch(/^wss:\/\/127\.0\.0\.1:\d+\/ws\/chat$/);

    errFile = join(dir, "engine-stderr.txt");
    base = "";
    // The demo shop with a ready connection to the fake Gemini, so that the agent answers.
    engine = spawn(BIN, ["-data", data, "-http", "127.0.0.1:0", "-seed-demo"], {
      env: {
        ...process.env,
        KVT_HTTP_TOKEN: TOKEN,
        KVT_WA_CHAT_URL: url,
        KVT_WA_CA_FILE: ca,
        GEMINI_API_KEY: KEY,
        KVT_GEMINI_BASE_URL: gemini.base,
      },
      stdio: ["ignore", "ignore", openSync(errFile, "w")],
    });
    for (let i = 0; i < 400 && !base && engine.exitCode === null; i++) {
      const m = /motor=(http:\/\/127\.0\.0\.1:\d+)/.exec(existsSync(errFile) ? readFileSync(errFile, "utf8") : "");
      if (m) base = m[1];
      else await new Promise((r) => setTimeout(r, 50));
    }
    expect(base, readFileSync(errFile, "utf8")).not.toBe("");
    // The agent answers at once: no human-like first delay, a short batch window.
    await api("settings:set", {
      onboarded: true,
      locale: "en",
      ui_lang: "en",
      business: { name: "Vexa Bakery" },
      agent: { first_delay_min: 0, first_delay_max: 0, batch_window: 1 },
    });
  });

  afterEach(async () => {
    for (const p of browser.context.pages()) await p.close().catch(() => {});
    await stop(engine);
    fake?.stdin?.end();
    await stop(fake);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const openHome = async () => {
    const page = await browser.context.newPage();
    const g = await guard(page);
    page.setDefaultTimeout(30000);
    await page.addInitScript(() => localStorage.setItem("kvt-page", "home"));
    await page.goto(`${site.base}/?motor=${encodeURIComponent(base)}&token=${TOKEN}`);
    await page.waitForSelector("#wa-card");
    return { page, g };
  };

  // Connected: the page says so, and the account's name arrives with the app-state sync that
  // follows the pairing, on the same connection.
  const expectConnected = async (page: Page, name: string) => {
    await page.waitForSelector("#wa-card .pill.ok");
    expect(await page.locator("#wa-card .pill").innerText()).toBe("WhatsApp connected · +15550001234");
    expect(await page.locator("#wa-card img.qr").count()).toBe(0);
    await page.screenshot({ path: join(SHOTS, name), fullPage: true });
    await expect.poll(async () => (await api("wa:status")).me?.name, { timeout: 30000 }).toBe("Vexa Bakery");
    const status = await api("wa:status");
    expect([status.status, status.me?.jid, status.hasSession, status.qr]).toEqual(["bagli", "15550001234@s.whatsapp.net", true, ""]);
    expect(said.lines.filter((l) => l === "event logged-in")).toHaveLength(1);
  };

  // The phone scans the QR code the page shows; its text.
  const scanShown = async (page: Page) => {
    await page.click("#wa-card >> text=Show QR code");
    const img = page.locator("#wa-card img.qr");
    // Drawn, not only in the page: the picture has loaded.
    await page.waitForFunction(() => {
      const e = document.querySelector<HTMLImageElement>("#wa-card img.qr");
      return !!e && e.complete && e.naturalWidth > 0;
    });
    expect(await img.evaluate((e: HTMLImageElement) => [e.naturalWidth, e.naturalHeight])).toEqual([320, 320]);
    expect(await page.locator("#wa-card .pill").innerText()).toBe("Waiting for QR scan");

    // The phone reads what the page shows: a linking code with one of the references the fake
    // offered (codes rotate, so any of the batch), the one the engine shows now.
    const src = (await img.getAttribute("src")) as string;
    const text = readQR(src, dir);
    const ref = /^https:\/\/wa\.me\/settings\/linked_devices#([^,]+),/.exec(text)?.[1];
    expect(ref, text).toBeTruthy();
    await said.next((l) => l === `offered ${ref}`);
    expect([src, await img.getAttribute("src")]).toContain((await api("wa:status")).qr);
    fake.stdin!.write(`scan ${text}\n`);
    await said.next((l) => l === "scan ok");
    return text;
  };

  it("shows the fake server's QR code, and the phone's scan connects the account", async () => {
    const { page, g } = await openHome();
    expect(await page.locator("#wa-card .pill").innerText()).toBe("WhatsApp not connected");
    const text = await scanShown(page);
    await page.screenshot({ path: join(SHOTS, "wa-pairing-qr.png"), fullPage: true });

    await expectConnected(page, "wa-pairing-connected.png");
    expect(said.lines.filter((l) => l.startsWith("event "))).toEqual([
      "event registering",
      "event offered",
      "event scanned",
      "event paired",
      "event logged-in",
      "event connected",
    ]);
    // The code never reaches the engine's output.
    expect(readFileSync(errFile, "utf8")).not.toContain(text.split("#")[1]);
    expect(g.errors).toEqual([]);
    expect(g.outside).toEqual([]);
    await page.close();
  });

  // The real engine's refusal of a wrong token is what the page translates, in both directions
  // of writing.
  it("explains the engine's refusal of a wrong token in English and Arabic", async () => {
    for (const [lang, reason] of [
      ["en", "the access key is missing or wrong"],
      ["ar", "مفتاح الوصول مفقود أو غير صحيح"],
    ]) {
      const page = await browser.context.newPage();
      page.setDefaultTimeout(30000);
      await page.addInitScript((l: string) => localStorage.setItem("kvt-lang", l), lang);
      await page.goto(`${site.base}/?motor=${encodeURIComponent(base)}&token=wrong`);
      await page.waitForSelector("#engine-failure[data-kind=token]");
      expect(await page.locator("#engine-failure .reason").innerText()).toBe(reason);
      await page.close();
    }
  });

  // The service refuses the paired account's login (a ban, a refused client, an unknown code):
  // the page says why within a second of the refusal, and its button connects again once the
  // service lets the account in.
  it("shows why the service refused the login, and reconnects once it is allowed", async () => {
    const { page, g } = await openHome();
    await scanShown(page);
    await expectConnected(page, "wa-pairing-connected.png");
    const banEnd = Date.now() + 86_400_000;
    const cases = [
      ["402 86400", 402, "WhatsApp has temporarily banned this account; the ban ends on "],
      ["409", 409, "WhatsApp refused the connection (code 409)."],
      ["999", 999, "WhatsApp refused the connection (code 999)."],
    ] as const;
    for (const [args, code, reason] of cases) {
      const refusals = said.lines.filter((l) => l === "event refused").length;
      const logins = said.lines.filter((l) => l === "event logged-in").length;
      fake.stdin!.write(`refuse ${args}\n`);
      await said.next(() => said.lines.filter((l) => l === "event refused").length > refusals);
      const refused = said.times[said.lines.lastIndexOf("event refused")];
      await page.waitForSelector("#wa-failure", { timeout: 5000 });
      // A second on an idle machine; on two loaded cores the sanitized engine, the browser and
      // the other test lanes share the processors, and it was seen at 1.4 s there.
      expect(Date.now() - refused, `${code}: shown within a few seconds`).toBeLessThan(3000);
      expect(await page.locator("#wa-failure").innerText()).toContain(reason);
      expect(await page.locator("#wa-card .pill").innerText()).toBe("WhatsApp not connected");
      const status = await api("wa:status");
      expect([status.status, status.reasonCode, status.hasSession]).toEqual(["kapali", code, true]);
      if (code === 402) {
        expect(Math.abs(status.banUntil - banEnd)).toBeLessThan(60_000);
        await page.screenshot({ path: join(SHOTS, "wa-login-refused.png"), fullPage: true });
      }
      // Nothing retries by itself while refused.
      expect(said.lines.filter((l) => l === "event refused").length).toBe(refusals + 1);

      const allowed = said.lines.filter((l) => l === "allow ok").length;
      fake.stdin!.write("allow\n");
      await said.next(() => said.lines.filter((l) => l === "allow ok").length > allowed);
      const button = page.locator("#wa-card .qr-slot button");
      expect(await button.innerText()).toBe("Reconnect");
      await button.click();
      await page.waitForSelector("#wa-card .pill.ok");
      await page.waitForSelector("#wa-failure", { state: "detached" });
      expect(said.lines.filter((l) => l === "event logged-in").length).toBe(logins + 1);
      expect((await api("wa:status")).status).toBe("bagli");
    }
    expect(g.errors).toEqual([]);
    expect(g.outside).toEqual([]);
    await page.close();
  });

  it("pairs by phone code after a refused number, and the agent answers a customer who writes", async () => {
    const { page, g } = await openHome();
    await page.click("#wa-card summary");
    const input = page.locator('#wa-card input[placeholder="905xxxxxxxxx"]');
    const getCode = page.locator("#wa-card details button");

    // A number without its country code: the engine's reason, in the page's language; the QR
    // code it started meanwhile stays there.
    await input.fill("0555 123 45 67");
    await getCode.click();
    await page.waitForSelector("#pair-error");
    expect(await page.locator("#pair-error").innerText()).toBe(
      "Write the number starting with the country code, not with 0 (for example 90…).",
    );
    await page.waitForSelector("#wa-card img.qr");
    await page.screenshot({ path: join(SHOTS, "wa-pairing-code-refused.png"), fullPage: true });

    // The account's number: the server gives a code, the owner types it into the phone.
    await input.fill("+1 555 000 1234");
    await getCode.click();
    await page.waitForSelector("#pair-error", { state: "detached" });
    const code = (await page.locator("#wa-card .pair-code").innerText()).trim();
    expect(code).toMatch(/^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    await said.next((l) => l === "event code requested");
    fake.stdin!.write(`code ${code}\n`);
    await said.next((l) => l === "code ok");
    await expectConnected(page, "wa-pairing-code-connected.png");
    expect(readFileSync(errFile, "utf8")).not.toContain(code);

    // A customer writes through the fake server; the agent's answer (the fake Gemini's) reaches
    // the customer's phone and shows on the conversations page beside the question.
    fake.stdin!.write("say 905551112233 Merhaba, keten elbise var mı?\n");
    await said.next((l) => l.startsWith("say ok "));
    const answer = "Merhaba, ben deneme temsilcisiyim.";
    await said.next((l) => l === `sent 905551112233 ${answer}`, 60000);
    // The customer writes again and reads the second answer too, on the session its phone
    // opened, which the engine has moved to the customer's LID by now.
    fake.stdin!.write("say 905551112233 Fiyatı ne kadar?\n");
    await said.next(() => said.lines.filter((l) => l === `sent 905551112233 ${answer}`).length === 2, 60000);
    await page.click('[data-page="conv"]');
    await page.click('#conv-list .conv-row[data-jid="905551112233@s.whatsapp.net"]');
    // (A message's time from the service is in whole seconds: the second question may sort
    // before the first answer.)
    await expect
      .poll(async () => (await page.locator("#conv-messages .bubble-text").allInnerTexts()).sort())
      .toEqual(["Merhaba, keten elbise var mı?", "Fiyatı ne kadar?", answer, answer].sort());
    await page.screenshot({ path: join(SHOTS, "wa-customer-answered.png"), fullPage: true });
    expect(g.errors).toEqual([]);
    expect(g.outside).toEqual([]);
    await page.close();
  });

  // The owner's day with one chat: a picture reply that hands over, the owner giving back and
  // writing from the panel, a customer who writes again while the agent's messages arrive (in
  // the same second: the service's whole-second times sort them among the agent's), then a
  // long history whose messages share milliseconds, scrolled up window by window while the
  // customer writes. The page shows every message once, as the engine has it.
  it.skipIf(!hasSqlite)("shows each message of a busy chat once, as the engine stores it", async () => {
    const J = "905551112233@s.whatsapp.net";
    gemini.reply = ({ body }: { body: any }) => {
      const last = JSON.stringify(body?.contents?.at(-1) ?? "");
      if (body?.systemInstruction?.parts?.[0]?.text === "Kısa cevap ver.") return "tamam";
      if (last.includes("functionResponse")) return "Beğendiğiniz olursa yazın.";
      if (last.includes("resim"))
        return [
          { text: "Tabii, işte modellerimiz:" },
          { functionCall: { name: "send_product_images", args: { product_ids: [1, 10] } } },
        ];
      return "Merhaba, ben deneme temsilcisiyim.";
    };
    try {
      const { page, g } = await openHome();
      await page.click("#wa-card summary");
      await page.locator('#wa-card input[placeholder="905xxxxxxxxx"]').fill("+1 555 000 1234");
      await page.locator("#wa-card details button").click();
      const code = (await page.locator("#wa-card .pair-code").innerText()).trim();
      await said.next((l) => l === "event code requested");
      fake.stdin!.write(`code ${code}\n`);
      await page.waitForSelector("#wa-card .pill.ok");

      const sent = () => said.lines.filter((l) => l.startsWith("sent 905551112233 ")).length;
      const customer = (text: string) => fake.stdin!.write(`say 905551112233 ${text}\n`);
      // Shown once each, in the engine's order; the newest window is the tail of the whole chat.
      const expectShownOnce = async () => {
        const all = await api("conv:messages", J);
        const ids = all.map((m: any) => m.id);
        expect(new Set(ids).size).toBe(ids.length);
        expect((await api("conv:messages", J, { limit: 200 })).map((m: any) => m.id)).toEqual(ids.slice(-200));
        await expect
          .poll(async () => {
            const stored = (await api("conv:messages", J)).length;
            const shown = await page.locator("#conv-messages .bubble").count();
            return shown === stored ? "as stored" : `${shown} shown, ${stored} stored`;
          })
          .toBe("as stored");
      };

      await page.click('[data-page="conv"]');
      customer("Merhaba");
      await said.next(() => sent() === 1, 60000);
      await page.click(`#conv-list .conv-row[data-jid="${J}"]`);
      for (let round = 0; round < 2; round++) {
        const before = sent();
        customer(`resim ${round}`);
        // text, two pictures, the closing text; the customer writes after each of them
        for (let k = 1; k <= 4; k++) {
          await said.next(() => sent() >= before + k, 60000);
          customer(`hızlı ${round}.${k}`);
        }
        await expect
          .poll(async () => (await api("conv:list", { jid: J }))[0]?.status, { timeout: 30000 })
          .toBe("devredildi");
        await page.click("#conv-resume");
        await page.waitForSelector("#conv-handover");
        await page.fill("#conv-text", `Ben mağaza sahibi ${round}`);
        await page.click("#conv-send");
        await said.next((l) => l === `sent 905551112233 Ben mağaza sahibi ${round}`);
        await api("conv:resume", J);
        await expectShownOnce();
      }

      // older messages, seven to a millisecond, written beside the running engine
      const first = (await api("conv:messages", J))[0];
      const rows = Array.from(
        { length: 500 },
        (_, i) => `('${J}','in','musteri','text','eski ${i}',1,${first.ts - 100000 + Math.floor(i / 7)})`,
      );
      const sql = `PRAGMA busy_timeout=10000; INSERT INTO messages(jid,direction,author,kind,text,processed,ts) VALUES ${rows};`;
      const put = spawnSync("sqlite3", [join(dir, "data", "veri.sqlite"), sql], { encoding: "utf8" });
      expect(put.status, put.stderr).toBe(0);
      await page.reload();
      await page.click('[data-page="conv"]');
      await page.click(`#conv-list .conv-row[data-jid="${J}"]`);
      await page.waitForSelector("#conv-messages .thread-older", { state: "attached" });
      const toTop = () =>
        page.evaluate(() => {
          const el = document.querySelector("#conv-messages")!;
          el.scrollTop = 0;
          el.dispatchEvent(new Event("scroll"));
        });
      for (let k = 0; k < 3; k++) {
        customer(`eski mesajlar ${k}`);
        for (let i = 0; i < 5; i++) {
          await toTop();
          await new Promise((r) => setTimeout(r, 200));
        }
      }
      await expect
        .poll(async () => {
          await toTop();
          return page.locator("#conv-messages .thread-older").count();
        })
        .toBe(0);
      await expectShownOnce();
      expect(g.errors).toEqual([]);
      expect(g.outside).toEqual([]);
      await page.close();
    } finally {
      gemini.reply = null;
    }
  });
});
