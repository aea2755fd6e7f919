import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { DIST, guard, launch, startFakeEngine, startStaticServer, type Browser } from "./harness";

// 1x1 PNG
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==",
  "base64",
);

let browser: Browser;
let site: { base: string; close(): Promise<void> };
let engine: any;
let media: string;

beforeAll(async () => {
  media = mkdtempSync(join(tmpdir(), "kvt-ui-media-"));
  writeFileSync(join(media, "a b.png"), PNG);
  site = await startStaticServer(DIST);
  engine = await startFakeEngine({
    token: "s3cret",
    origins: [site.base],
    mediaDir: media,
    channels: {
      echo: (args: unknown[]) => ({ args }),
      "wa:start": () => true,
      broken: () => {
        throw new Error("kayıt bulunamadı");
      },
    },
  });
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await engine?.close();
  await site?.close();
  rmSync(media, { recursive: true, force: true });
});

describe("browser transport", () => {
  it("sends calls, hears events and loads media through the engine given by motor", async () => {
    const page = await browser.context.newPage();
    const g = await guard(page);
    await page.goto(`${site.base}/?motor=${encodeURIComponent(engine.base)}&token=s3cret`);
    await page.waitForFunction(() => !!window.api);
    expect(await page.evaluate(() => typeof window.api.setLang)).toBe("undefined");

    engine.calls.length = 0;
    expect(await page.evaluate(() => window.api.call("wa:start"))).toBe(true);
    expect(await page.evaluate(() => window.api.call("echo", undefined, 2))).toEqual({ args: [null, 2] });
    expect(await page.evaluate(() => window.api.call("echo", "a", { b: [1] }))).toEqual({ args: ["a", { b: [1] }] });
    expect(engine.calls.filter((c: any) => c.ch === "echo" || c.ch === "wa:start").map((c: any) => c.args)).toEqual([[], [null, 2], ["a", { b: [1] }]]);

    const errs = await page.evaluate(async () => {
      const out: string[] = [];
      for (const ch of ["broken", "nope"]) {
        await window.api.call(ch).catch((e: Error) => out.push(e.message));
      }
      return out;
    });
    expect(errs).toEqual(["kayıt bulunamadı", "bilinmeyen çağrı: nope"]);

    await page.evaluate(() => {
      (window as any).got = [];
      const off = window.api.on((ev, p) => (window as any).got.push([ev, p]));
      (window as any).off = off;
    });
    await expect.poll(() => engine.subscribers()).toBeGreaterThan(0);
    engine.emit("message", { jid: "905551112233@s.whatsapp.net" });
    await page.waitForFunction(() => (window as any).got.length === 1);
    await page.evaluate(() => (window as any).off());
    engine.emit("order", null);
    engine.emit("wa", { status: "bagli" });
    await page.waitForTimeout(200);
    expect(await page.evaluate(() => (window as any).got)).toEqual([
      ["message", { jid: "905551112233@s.whatsapp.net" }],
    ]);

    const src = await page.evaluate(() => window.api.media("a b.png"));
    expect(src).toBe(`${engine.base}/m/a%20b.png?token=s3cret`);
    const width = await page.evaluate(
      (s) =>
        new Promise<number>((resolve) => {
          const img = new Image();
          img.onload = () => resolve(img.naturalWidth);
          img.onerror = () => resolve(-1);
          img.src = s;
        }),
      src,
    );
    expect(width).toBe(1);
    expect(g.outside).toEqual([]);
    expect(g.errors).toEqual([]);
    await page.close();
  });

  it("uses 127.0.0.1:47811 without motor and when motor points off the machine", async () => {
    const motors = [
      "",
      "http://192.0.2.7:47811",
      "http://127.0.0.1.example.com:80",
      "https://127.0.0.1:9",
      "javascript:alert(1)",
    ];
    for (const motor of motors) {
      const page = await browser.context.newPage();
      const g = await guard(page);
      const seen: string[] = [];
      await page.route("http://127.0.0.1:47811/**", (r) => {
        seen.push(r.request().url());
        if (r.request().method() === "OPTIONS") {
          return r.fulfill({
            status: 200,
            headers: { "access-control-allow-origin": site.base, "access-control-allow-headers": "content-type" },
          });
        }
        if (r.request().url().includes("/events")) return r.abort();
        return r.fulfill({
          status: 200,
          headers: { "content-type": "application/json", "access-control-allow-origin": site.base },
          body: JSON.stringify({ ok: true, out: "default" }),
        });
      });
      const q = motor ? `?motor=${encodeURIComponent(motor)}` : "";
      await page.goto(`${site.base}/${q}`);
      await page.waitForFunction(() => !!window.api);
      expect(await page.evaluate(() => window.api.call("app:info"))).toBe("default");
      expect(await page.evaluate(() => window.api.media("x.png"))).toBe("http://127.0.0.1:47811/m/x.png");
      expect(seen.some((u) => u.startsWith("http://127.0.0.1:47811/api"))).toBe(true);
      // the event stream opens on its own schedule
      await expect.poll(() => seen.some((u) => u.startsWith("http://127.0.0.1:47811/events"))).toBe(true);
      expect(g.outside).toEqual([]);
      await page.close();
    }
  });

  it("rejects with texts of its own when no engine answers", async () => {
    const page = await browser.context.newPage();
    let answer: "html" | "none" = "html";
    await page.route("http://127.0.0.1:47811/**", (r) =>
      answer === "html"
        ? r.fulfill({ status: 502, headers: { "access-control-allow-origin": site.base }, body: "<html>" })
        : r.abort("connectionrefused"),
    );
    await page.goto(`${site.base}/`);
    await page.waitForFunction(() => !!window.api);
    const call = () => page.evaluate(() => window.api.call("app:info").then(() => "", (e: Error) => e.message));
    // something else at the address, then nothing at all: never the browser's own English
    expect(await call()).toBe("Bu adresten arka plan motoru cevap vermiyor");
    answer = "none";
    expect(await call()).toBe("Arka plan motoruna ulaşılamıyor");
    await page.close();
  });
});

// A stand-in for the shell's script message handler, installed before the bundle runs.
function fakeShell(media?: string) {
  return `
    window.__sent = [];
    ${media ? `window.__kvtShell = { media: ${JSON.stringify(media)} };` : ""}
    window.webkit = { messageHandlers: { kvt: { postMessage(msg) {
      window.__sent.push(JSON.parse(JSON.stringify(msg)));
      const a = msg.args || {};
      if (msg.cmd === "api") {
        if (a.ch === "fail-text") return Promise.reject("motor cevap vermedi");
        if (a.ch === "fail-error") return Promise.reject(new Error("iç hata: x"));
        if (a.ch === "fail-other") return Promise.reject(42);
        return Promise.resolve({ ch: a.ch, args: a.args });
      }
      if (msg.cmd === "confirm_dialog") return a.message === "boom" ? Promise.reject("x") : Promise.resolve(true);
      if (msg.cmd === "set_lang") return Promise.reject("ignored");
      return Promise.resolve(null);
    } } } };`;
}

describe("shell transport", () => {
  it("calls the shell's commands and hears its events", async () => {
    const page = await browser.context.newPage();
    const g = await guard(page);
    await page.addInitScript(fakeShell());
    await page.goto(`${site.base}/`);
    await page.waitForFunction(() => !!window.api);

    expect(await page.evaluate(() => window.api.call("conv:pause", "j", undefined, 3))).toEqual({
      ch: "conv:pause",
      args: ["j", null, 3],
    });
    const errs = await page.evaluate(async () => {
      const out: string[] = [];
      for (const ch of ["fail-text", "fail-error", "fail-other"]) {
        await window.api.call(ch).catch((e: Error) => out.push(e.message));
      }
      return out;
    });
    expect(errs).toEqual(["motor cevap vermedi", "iç hata: x", "42"]);
    expect(await page.evaluate(() => window.api.confirm("Silinsin mi?"))).toBe(true);
    expect(await page.evaluate(() => window.api.confirm("boom"))).toBe(false);
    expect(await page.evaluate(() => window.api.setLang!("ar"))).toBeUndefined();
    expect(await page.evaluate(() => window.api.media("a b/c.png"))).toBe("kvt://localhost/m/a%20b%2Fc.png");

    const got = await page.evaluate(() => {
      const seen: unknown[] = [];
      const off = window.api.on((ev, p) => seen.push([ev, p]));
      window.__kvtEvent!(JSON.stringify({ ev: "wa", p: { status: "qr" } }));
      window.__kvtEvent!({ ev: "message", p: null });
      off();
      window.__kvtEvent!({ ev: "order", p: 1 });
      return seen;
    });
    expect(got).toEqual([
      ["wa", { status: "qr" }],
      ["message", null],
    ]);

    const sent = await page.evaluate(() => (window as any).__sent.map((m: any) => m.cmd));
    expect(sent.filter((c: string) => c === "confirm_dialog")).toHaveLength(2);
    expect(sent).toContain("set_lang");
    expect(g.outside).toEqual([]);
    await page.close();
  });

  it("uses the media form the shell names", async () => {
    const page = await browser.context.newPage();
    await page.addInitScript(fakeShell("http://kvt.localhost/"));
    await page.goto(`${site.base}/`);
    await page.waitForFunction(() => !!window.api);
    expect(await page.evaluate(() => window.api.media("ürün 1.jpg"))).toBe("http://kvt.localhost/%C3%BCr%C3%BCn%201.jpg");
    await page.close();
  });

  it("opens only http(s) links through open_url, leaving in-page links alone", async () => {
    const page = await browser.context.newPage();
    const g = await guard(page);
    await page.addInitScript(fakeShell());
    await page.goto(`${site.base}/`);
    await page.waitForFunction(() => !!window.api);
    await page.evaluate(() => {
      const add = (id: string, href: string, own?: (e: Event) => void) => {
        const a = document.createElement("a");
        a.id = id;
        a.href = href;
        a.textContent = id;
        if (own) a.addEventListener("click", own);
        document.body.appendChild(a);
      };
      (window as any).ownClicks = 0;
      add("out", "https://example.com/fiyat?x=1");
      add("plain", "http://example.org/");
      add("inapp", "#", (e) => {
        e.preventDefault();
        (window as any).ownClicks++;
      });
      add("handled", "https://example.net/", (e) => e.preventDefault());
      const span = document.createElement("span");
      span.id = "inner";
      span.textContent = "inner";
      document.getElementById("plain")!.appendChild(span);
    });
    for (const id of ["out", "inapp", "handled", "inner"]) await page.click("#" + id);
    const urls = await page.evaluate(() =>
      (window as any).__sent.filter((m: any) => m.cmd === "open_url").map((m: any) => m.args.url),
    );
    expect(urls).toEqual(["https://example.com/fiyat?x=1", "http://example.org/"]);
    expect(await page.evaluate(() => (window as any).ownClicks)).toBe(1);
    expect(page.url().startsWith(site.base)).toBe(true);
    expect(g.outside).toEqual([]);
    await page.close();
  });
});
