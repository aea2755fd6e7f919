import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import { shop } from "../../tests/ui/shop.mjs";
import { SHOTS, holdTimers, useShop } from "./harness";

const QR =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

const env = useShop(shop);
let engine: any;
let fx: ReturnType<typeof shop>;
beforeEach(() => {
  engine = env.engine;
  fx = env.fx;
});

const url = () => env.url();

async function open(opts: { colorScheme?: "light" | "dark"; wait?: string } = {}) {
  const { page, errors, outside } = await env.newPage("", async (p) => {
    if (opts.colorScheme) await p.emulateMedia({ colorScheme: opts.colorScheme });
  });
  const g = { errors, outside };
  await page.waitForSelector(opts.wait ?? ".app");
  await expect.poll(() => engine.subscribers()).toBeGreaterThan(0);
  // the start loads are all answered before the test looks at what was called
  const start = ["settings:get", "app:info", "wa:status", "conv:unread"];
  await expect.poll(() => start.every((ch) => called(ch).length > 0) && engine.pending === 0).toBe(true);
  return { page, g };
}

const called = (ch: string) => engine.calls.filter((c: any) => c.ch === ch);
const text = (page: Page, sel: string) => page.locator(sel).innerText();

describe("root", () => {
  it("brings ui_lang in line with the chosen language", async () => {
    Object.assign(fx.state.settings, { locale: "en", ui_lang: "" });
    const { page } = await open();
    expect(called("settings:set").map((c: any) => c.args[0])).toEqual([{ ui_lang: "en" }]);
    expect(await page.getAttribute("html", "lang")).toBe("en");
    expect(await text(page, '.nav [data-page="home"]')).toBe("Home");
    expect(await text(page, ".nav-group >> nth=0")).toBe("FOLLOW-UP");
    await page.close();
  });

  it("counts conversations with unread messages for the badge", async () => {
    fx.state.convs = [{ jid: "a", unread: 5 }, { jid: "b", unread: 1 }, { jid: "c", unread: 0 }];
    const { page } = await open();
    expect(await text(page, '[data-page="conv"] .badge')).toBe("2");
    fx.state.convs = [{ jid: "a", unread: 0 }];
    engine.emit("conversation", { jid: "a" });
    await page.waitForSelector('[data-page="conv"] .badge', { state: "detached" });
    // counted by the engine: the list itself is the conversations page's to load
    expect(called("conv:unread").length).toBe(2);
    expect(called("conv:list")).toEqual([]);
    await page.close();
  });

  it("shows a QR from the wa-qr event without asking the engine", async () => {
    fx.state.wa = { status: "kapali", me: null, qr: "", hasSession: false, pairCode: "" };
    const { page } = await open();
    expect(await page.locator("img.qr").count()).toBe(0);
    const before = called("wa:status").length;
    engine.emit("wa-qr", QR);
    await page.waitForSelector("img.qr");
    expect(await page.getAttribute("img.qr", "src")).toBe(QR);
    expect(await text(page, ".status-box .line >> nth=0")).toBe("QR okutulmayı bekliyor");
    expect(called("wa:status").length).toBe(before);
    await page.close();
  });

  it("shows an unknown WhatsApp code as it is, with a grey dot", async () => {
    fx.state.wa = { status: "gelecek", me: null, qr: "" };
    const { page } = await open();
    expect(await text(page, ".status-box .line >> nth=0")).toBe("gelecek");
    expect(await page.getAttribute(".status-box .dot >> nth=0", "class")).toBe("dot ");
    await page.close();
  });

  it("remembers the page in kvt-page and falls back to home", async () => {
    const { page } = await open();
    expect(await page.getAttribute('[data-page="home"]', "aria-current")).toBe("page");
    await page.click('[data-page="usage"]');
    expect(await page.evaluate(() => localStorage.getItem("kvt-page"))).toBe("usage");
    await page.reload();
    await page.waitForSelector(".app");
    expect(await page.getAttribute('[data-page="usage"]', "aria-current")).toBe("page");
    expect(await text(page, ".main h1")).toBe("Kullanım");
    await page.evaluate(() => localStorage.setItem("kvt-page", "nope"));
    await page.reload();
    await page.waitForSelector(".app");
    expect(await page.getAttribute('[data-page="home"]', "aria-current")).toBe("page");
    await page.close();
  });

  it("retries the start loads until the engine answers, showing a waiting notice", async () => {
    fx.state.failures = { "settings:get": 2, "app:info": 1 };
    const page = await env.browser.context.newPage();
    page.setDefaultTimeout(30000);
    // the back-off timers wait for the test, so the rounds are counted exactly
    await holdTimers(page, 500);
    const timers = (what: "held" | "fired") => page.evaluate((w) => (window as any).__timers[w](), what);
    const fireNext = async (ms: number) => {
      await expect.poll(() => timers("held")).toEqual([ms]);
      await page.evaluate(() => (window as any).__timers.fire());
    };
    await page.goto(url());
    await page.waitForSelector(".waiting");
    await fireNext(500);
    await fireNext(1000);
    await page.waitForSelector(".app");
    expect(called("settings:get").length).toBe(3);
    expect(called("app:info").length).toBe(2);

    // on "ready" the retry does not wait for the back-off, by then 4 s long
    fx.state.failures = { "settings:get": 1000 };
    engine.calls.length = 0;
    await page.reload();
    await page.waitForSelector(".waiting");
    await fireNext(500);
    await fireNext(1000);
    expect(await page.locator("#engine-failure").count()).toBe(0);
    await fireNext(2000);
    await expect.poll(() => timers("held")).toEqual([4000]);
    expect(called("settings:get").length).toBe(4);
    // four failed rounds: the waiting screen says why
    expect(await text(page, "#engine-failure .reason")).toBe("motor hazır değil");
    fx.state.failures = {};
    // the reloaded page's event stream may not be up yet; a repeated "ready" is harmless
    await expect
      .poll(() => {
        engine.emit("ready", { version: "0.2.2" });
        return called("settings:get").length;
      })
      .toBe(5);
    await page.waitForSelector(".app");
    expect(await timers("fired")).toEqual([500, 1000, 2000]);
    expect(called("settings:get").length).toBe(5);
    await page.close();
  });
});

describe("engine that fails at start", () => {
  it("shows the engine's reason at once, in the language the owner last used", async () => {
    fx.state.settings.locale = "ar";
    const { page } = await env.newPage("");
    await page.waitForSelector(".app");
    expect(await page.evaluate(() => localStorage.getItem("kvt-lang"))).toBe("ar");

    // the next start: every call fails while the engine reports why it cannot open
    fx.state.failures = { "settings:get": 1e6, "app:info": 1e6 };
    await page.reload();
    await page.waitForSelector(".waiting");
    const reason = "veritabanı açılamadı: disk dolu";
    await expect
      .poll(async () => {
        engine.emit("fatal", reason);
        return page.locator("#engine-failure").count();
      })
      .toBe(1);
    expect(await page.getAttribute("html", "dir")).toBe("rtl");
    expect(await text(page, "#engine-failure b")).toBe("تعذّر تشغيل المحرك الخلفي");
    expect(await text(page, "#engine-failure .reason")).toBe(reason);
    // in a browser there is no tray: the advice is to start the engine again
    expect(await text(page, "#engine-failure")).toContain("ثم شغّل المحرك من جديد");
    expect(await text(page, "#engine-failure")).not.toContain("علبة النظام");
    await page.screenshot({ path: resolve(SHOTS, "engine-fatal-ar.png") });

    // an engine that comes up after all replaces the explanation with the pages
    fx.state.failures = {};
    engine.emit("ready", {});
    await page.waitForSelector(".app");
    expect(await page.locator("#engine-failure").count()).toBe(0);
    await page.close();
  });
});

describe("engine that goes away under an open page", () => {
  // Each page shows its figures, then only the reason while the engine is gone (never stale or
  // empty data), then fresh figures again once it answers, without a reload.
  it.each([
    ["home", "#kpis-1 .value >> nth=0", "4", "9"],
    ["orders", ".main table tbody tr >> nth=0", "Ayşe Yılmaz", "Zeynep Ak"],
    ["customers", ".main table tbody tr >> nth=0", "Ayşe Yılmaz", "Zeynep Ak"],
  ])("%s: the waiting screen with the reason, then the page again", async (id, cell, before, after) => {
    fx.state.settings.locale = "en";
    const { page } = await env.newPage(id);
    await page.waitForSelector(".app");
    await expect.poll(() => page.locator(cell).innerText()).toContain(before);
    await page.evaluate(() => ((window as any).samePage = true));

    const killed = Date.now();
    await engine.close();
    await page.waitForSelector("#engine-failure", { timeout: 3000 });
    expect(Date.now() - killed).toBeLessThan(3000);
    expect(await page.locator(".app").count()).toBe(0);
    expect(await text(page, "#engine-failure b")).toBe("The background engine is not answering");
    expect(await text(page, "#engine-failure .reason")).toBe("The background engine cannot be reached");
    expect(await text(page, "#engine-failure")).toContain("Start the engine again");
    expect(await page.locator("body").innerText()).not.toContain("Failed to fetch");
    await page.screenshot({ path: resolve(SHOTS, `engine-gone-${id}.png`) });

    // meanwhile the shop moved on
    fx.state.stats.convsToday = 9;
    fx.state.orders[0].customer_name = "Zeynep Ak";
    fx.state.customers[0].name = "Zeynep Ak";
    await engine.reopen();
    await page.waitForSelector(".app");
    expect(await page.locator("#engine-failure").count()).toBe(0);
    await expect.poll(() => page.locator(cell).innerText()).toContain(after);
    expect(await page.evaluate(() => (window as any).samePage)).toBe(true);
    await page.close();
  });

  it.each([
    ["en", "The background engine did not accept this page", "the access key is missing or wrong", "access key included"],
    ["ar", "لم يقبل المحرك الخلفي هذه الصفحة", "مفتاح الوصول مفقود أو غير صحيح", "مع مفتاح الوصول"],
  ])("a wrong token is explained in %s", async (lang, headline, reason, advice) => {
    const page = await env.browser.context.newPage();
    page.setDefaultTimeout(30000);
    await page.addInitScript((l: string) => localStorage.setItem("kvt-lang", l), lang);
    await page.goto(`${env.base}/?motor=${encodeURIComponent(engine.base)}&token=wrong`);
    await page.waitForSelector("#engine-failure");
    expect(await text(page, "#engine-failure b")).toBe(headline);
    expect(await text(page, "#engine-failure .reason")).toBe(reason);
    expect(await text(page, "#engine-failure")).toContain(advice);
    expect(await text(page, "#engine-failure")).not.toContain(lang === "en" ? "tray" : "علبة النظام");
    await page.screenshot({ path: resolve(SHOTS, `wrong-token-${lang}.png`) });
    await page.close();
  });
});

describe("home", () => {
  it("shows the running agent, the counters and no checklist when set up", async () => {
    const { page, g } = await open();
    expect(await text(page, "#agent-card h2")).toBe("Temsilci çalışıyor");
    expect(await text(page, "#agent-card p")).toBe("Size yazan müşterilere cevap veriyor. Ürün satışı: sipariş alır");
    expect(await page.locator("#checklist").count()).toBe(0);
    expect(await page.locator("#kpis-1 .value").allInnerTexts()).toEqual(["4", "11", "2", "1"]);
    expect(await page.locator("#kpis-2 .value").allInnerTexts()).toEqual(["2", "5", "1", "12"]);
    expect(await page.locator("#kpis-1 > div.kpi").count()).toBe(1); // "Temsilci cevabı" has no target
    await page.locator("#kpis-1 .kpi >> nth=1").click();
    expect(await page.getAttribute('[data-page="home"]', "aria-current")).toBe("page");
    await page.locator("#kpis-1 .kpi >> nth=3").click();
    expect(await page.getAttribute('[data-page="conv"]', "aria-current")).toBe("page");
    expect(g.errors).toEqual([]);
    await page.close();
  });

  it("shows a phone pairing code in place of the QR, with the status waiting for the code", async () => {
    Object.assign(fx.state.wa, { status: "qr", qr: QR, me: null, pairCode: "ABCD-EFGH" });
    const { page } = await open();
    expect(await text(page, ".status-box .line >> nth=0")).toBe("Telefona kodun girilmesi bekleniyor");
    expect(await text(page, "#wa-card .pill")).toBe("Telefona kodun girilmesi bekleniyor");
    expect(await page.locator("#wa-card img.qr").count()).toBe(0);
    expect(await text(page, "#pair-code-slot .slot-code")).toBe("ABCD-EFGH");
    expect(await text(page, "#wa-card .pair-code")).toBe("ABCD-EFGH");
    // a code that comes while the QR shows takes its place too
    fx.state.wa.pairCode = "";
    await page.reload();
    await page.waitForSelector("#wa-card img.qr");
    engine.emit("wa-pair", "WXYZ-1234");
    await page.waitForSelector("#pair-code-slot");
    expect(await page.locator("#wa-card img.qr").count()).toBe(0);
    expect(await text(page, ".status-box .line >> nth=0")).toBe("Telefona kodun girilmesi bekleniyor");
  });

  it("names the first problem and lists what is left to set up", async () => {
    Object.assign(fx.state.wa, { status: "qr", qr: QR, me: null });
    fx.state.stats = { convsToday: 0, repliesToday: 0, ordersToday: 0, products: 0 };
    fx.state.settings.appointments.enabled = false;
    const { page } = await open();
    expect(await page.getAttribute("#agent-card", "class")).toContain("dim");
    expect(await text(page, "#agent-card h2")).toBe("Temsilci açık, ama henüz cevap veremiyor");
    expect(await text(page, "#agent-card p")).toBe("WhatsApp bağlı değil; mesajlar temsilciye ulaşmıyor.");
    // the side panel does not call it working either
    expect(await text(page, "#side-agent")).toBe("Temsilci açık, ama henüz cevap veremiyor");
    expect(await page.getAttribute("#side-agent", "title")).toBe("WhatsApp bağlı değil; mesajlar temsilciye ulaşmıyor.");
    expect(await text(page, "#checklist .muted >> nth=0")).toBe("1/3");
    const done = await page.locator("#checklist .check-item").evaluateAll((els) => els.map((e) => e.classList.contains("done")));
    expect(done).toEqual([false, true, false]);
    // the WhatsApp card stands right below the checklist
    expect(await page.evaluate(() => document.getElementById("checklist")!.nextElementSibling!.id)).toBe("wa-card");
    expect(await page.locator("#kpis-1 .value").allInnerTexts()).toEqual(["0", "0", "0", "—"]);
    expect(await page.locator("#kpis-2").count()).toBe(0);
    await page.screenshot({ path: resolve(SHOTS, "home-setup.png") });

    // agent off comes first; the switch sends only the agent's flag
    await page.click("#agent-card .switch");
    await expect.poll(() => called("settings:set").map((c: any) => c.args[0])).toContainEqual({ agent: { enabled: false } });
    await page.waitForFunction(() => document.querySelector("#agent-card h2")!.textContent === "Temsilci kapalı");
    expect(await text(page, "#agent-card p")).toBe("Temsilci kapalı; müşterilere cevap vermiyor.");
    expect(await page.getAttribute("#agent-card .switch", "aria-checked")).toBe("false");
    expect(fx.state.settings.agent.mode).toBe("siparis");
    await page.close();
  });

  it("reloads the counters on every event but wa", async () => {
    const { page } = await open();
    await page.waitForSelector("#kpis-1");
    await expect.poll(() => engine.pending).toBe(0);
    const n = () => called("stats:home").length;
    const before = n();
    fx.state.stats.ordersToday = 7;
    engine.emit("wa", { status: "bagli" });
    engine.emit("order", null);
    await page.waitForFunction(() => document.querySelectorAll("#kpis-1 .value")[2]?.textContent === "7");
    expect(n()).toBe(before + 1);
    await page.close();
  });

  it("asks for a pairing code only from ten digits and sends the text as typed", async () => {
    fx.state.wa = { status: "kapali", me: null, qr: "", hasSession: false, pairCode: "" };
    const { page } = await open();
    await page.click("#wa-card summary");
    const input = page.locator('#wa-card input[placeholder="905xxxxxxxxx"]');
    const button = page.locator("#wa-card details button");
    await input.fill("+90 555 123 4");
    expect(await button.isDisabled()).toBe(true);
    await input.fill("+90 555 123 45");
    expect(await button.isDisabled()).toBe(false);
    await button.click();
    await expect.poll(() => called("wa:start").map((c: any) => c.args)).toEqual([["+90 555 123 45"]]);
    engine.emit("wa-pair", "ABCD-1234");
    await page.waitForSelector("#wa-card .pair-code");
    expect(await text(page, "#wa-card .pair-code")).toBe("ABCD-1234");
    // the engine's error sentence shows as it is
    engine.channels["wa:start"] = () => {
      throw new Error("WhatsApp oturumu başlatılamadı");
    };
    await page.click("#wa-card .qr-slot button");
    await page.waitForSelector("#wa-card .err");
    expect(await text(page, "#wa-card .err")).toBe("WhatsApp oturumu başlatılamadı");
    expect(called("wa:start").map((c: any) => c.args)).toEqual([["+90 555 123 45"], []]);
    await page.close();
  });

  it("says why WhatsApp went off in the owner's language, and the button connects again", async () => {
    fx.state.settings.locale = "en";
    fx.state.wa = { status: "bagli", me: { jid: "905321112233@s.whatsapp.net", name: "Deniz" }, qr: "", hasSession: true, pairCode: "" };
    const { page } = await open();
    const banUntil = Date.UTC(2031, 4, 6, 9, 30);
    const cases = [
      [{ reason: "409: client user agent was rejected", reasonCode: 409 }, "WhatsApp refused the connection (code 409)."],
      [{ reason: "999: unknown error", reasonCode: 999 }, "WhatsApp refused the connection (code 999)."],
      [{ reason: "You've been temporarily banned: 101: …", reasonCode: 402, banUntil }, "WhatsApp has temporarily banned this account; the ban ends on "],
      [{ reason: "CAT refresh failed: x", reasonCode: 0 }, "WhatsApp's session key could not be renewed; try reconnecting."],
    ] as const;
    for (const [failure, said] of cases) {
      fx.state.wa = { status: "kapali", me: { jid: "905321112233@s.whatsapp.net", name: "Deniz" }, qr: "", hasSession: true, pairCode: "", ...failure };
      const told = Date.now();
      engine.emit("wa", { status: "kapali", ...failure });
      await page.waitForSelector("#wa-failure", { timeout: 1000 });
      expect(Date.now() - told).toBeLessThan(1000);
      await expect.poll(() => text(page, "#wa-failure")).toContain(said);
      expect(await page.getAttribute("#wa-failure", "title")).toBe(failure.reason);
      if ("banUntil" in failure)
        expect(await text(page, "#wa-failure")).toContain(new Date(banUntil).toLocaleString("en-US", { dateStyle: "medium", timeStyle: "short" }));
    }
    await page.screenshot({ path: resolve(SHOTS, "wa-refused.png") });
    // a paired device reconnects: the button says so and starts a connection
    const button = page.locator("#wa-card .qr-slot button");
    expect(await button.innerText()).toBe("Reconnect");
    fx.state.wa = { status: "baglaniyor", me: null, qr: "", hasSession: true, pairCode: "" };
    await button.click();
    await expect.poll(() => called("wa:start").map((c: any) => c.args)).toEqual([[]]);
    await page.waitForSelector("#wa-failure", { state: "detached" });
    expect(await text(page, "#wa-card .qr-slot")).toBe("Connecting…");
    await page.close();
  });

  it("keeps the latest WhatsApp status when the status answers come back out of order", async () => {
    fx.state.settings.locale = "en";
    fx.state.wa = { status: "kapali", me: null, qr: "", hasSession: true, pairCode: "" };
    const { page } = await open();
    // The answer to the first reload is held until the second one has been shown: it then
    // brings the older state.
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let asked = 0;
    fx.channels["wa:status"] = async () => {
      const stale = ++asked === 1;
      const answer = stale
        ? { status: "baglaniyor", me: null, qr: "", hasSession: true, pairCode: "" }
        : { status: "bagli", me: { jid: "905321112233@s.whatsapp.net", name: "Deniz" }, qr: "", hasSession: true, pairCode: "" };
      if (stale) await held;
      return answer;
    };
    engine.emit("wa", { status: "baglaniyor" });
    await expect.poll(() => asked).toBe(1);
    engine.emit("wa", { status: "bagli" });
    await page.waitForSelector("#wa-card .pill.ok");
    release();
    await expect.poll(() => engine.pending).toBe(0);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    expect(await text(page, "#wa-card .pill")).toBe("WhatsApp connected · +905321112233");
    await page.close();
  });

  it("says why a pairing code could not be had, keeps the QR code and lets the owner ask again", async () => {
    fx.state.settings.locale = "en";
    fx.state.wa = { status: "qr", me: null, qr: QR, hasSession: false, pairCode: "" };
    const { page } = await open();
    fx.state.wa = { ...fx.state.wa, pairError: "WhatsApp bu numara için kod vermedi; numarayı denetleyip tekrar deneyin." };
    engine.emit("wa", { status: "qr", pairError: fx.state.wa.pairError });
    await page.waitForSelector("#pair-error");
    expect(await text(page, "#pair-error")).toBe("WhatsApp gave no code for this number; check the number and try again.");
    expect(await page.locator("#wa-card img.qr").count()).toBe(1);
    expect(await page.locator("#wa-card details").evaluate((d: HTMLDetailsElement) => d.open)).toBe(true);
    await page.locator('#wa-card input[placeholder="905xxxxxxxxx"]').fill("905551112233");
    fx.state.wa = { ...fx.state.wa, pairError: "" };
    await page.click("#wa-card details button");
    await expect.poll(() => called("wa:start").map((c: any) => c.args)).toEqual([["905551112233"]]);
    await page.waitForSelector("#pair-error", { state: "detached" });
    engine.emit("wa-pair", "WXYZ-5678");
    await page.waitForSelector("#wa-card .pair-code");
    await page.close();
  });

  it("shows the layout in Turkish, in Arabic from right to left and in the dark scheme", async () => {
    for (const [name, locale, scheme] of [
      ["home-tr", "tr", "light"],
      ["home-ar", "ar", "light"],
      ["home-dark", "tr", "dark"],
    ] as const) {
      fx.state.settings.locale = locale;
      fx.state.settings.ui_lang = locale;
      fx.state.convs = [{ jid: "a", unread: 3 }];
      const { page, g } = await open({ colorScheme: scheme });
      await page.waitForSelector("#kpis-1");
      await page.screenshot({ path: resolve(SHOTS, name + ".png") });
      const box = async (sel: string) => (await page.locator(sel).boundingBox())!;
      const side = await box(".side");
      const main = await box(".main");
      expect(side.width).toBe(236);
      expect(await page.getAttribute("html", "dir")).toBe(locale === "ar" ? "rtl" : "ltr");
      if (locale === "ar") {
        expect(side.x).toBeGreaterThan(main.x);
        expect(await text(page, '.nav [data-page="home"]')).toBe("الرئيسية");
      } else {
        expect(side.x).toBe(0);
      }
      // four counters side by side, none overflowing the main area
      const kpis = await page.locator("#kpis-1 .kpi").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().top));
      expect(new Set(kpis).size).toBe(1);
      expect(await page.evaluate(() => document.querySelector(".main")!.scrollWidth <= document.querySelector(".main")!.clientWidth)).toBe(true);
      const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
      expect(bg).toBe(scheme === "dark" ? "rgb(15, 21, 19)" : "rgb(244, 246, 245)");
      expect(g.errors).toEqual([]);
      await page.close();
    }
  });
});

describe("notices viewer", () => {
  it("shows the notices file, and a dash when it cannot be read", async () => {
    const { page } = await open();
    await page.click(".side-foot a");
    await page.waitForFunction(() => document.querySelector(".modal pre")?.textContent?.includes("Used by / Kullanan:"));
    expect(await text(page, ".modal h3")).toBe("Açık kaynak lisansları");
    await page.click(".modal button");
    expect(await page.locator(".modal").count()).toBe(0);

    await page.route("**/third-party-notices.txt", (r) => r.abort());
    await page.click(".side-foot a");
    await page.waitForFunction(() => document.querySelector(".modal pre")?.textContent === "—");
    // a press on the backdrop closes it; one inside the box does not
    await page.mouse.click(5, 5);
    expect(await page.locator(".modal").count()).toBe(0);
    await page.unroute("**/third-party-notices.txt");
    await page.route("**/third-party-notices.txt", (r) => r.fulfill({ status: 404, body: "yok" }));
    await page.click(".side-foot a");
    await page.waitForFunction(() => document.querySelector(".modal pre")?.textContent === "—");
    await page.click(".modal pre");
    expect(await page.locator(".modal").count()).toBe(1);
    // a press that starts in the box and ends on the backdrop is no backdrop press
    const pre = (await page.locator(".modal pre").boundingBox())!;
    await page.mouse.move(pre.x + 5, pre.y + 5);
    await page.mouse.down();
    await page.mouse.move(5, 5);
    await page.mouse.up();
    expect(await page.locator(".modal").count()).toBe(1);
    await page.close();
  });
});

describe("orders", () => {
  const openOrders = async () => {
    const r = await open();
    await r.page.click('[data-page="orders"]');
    await r.page.waitForSelector("#orders tbody tr");
    return r;
  };

  it("keeps the export off until there are orders, as on the customers page", async () => {
    fx.state.orders = [];
    const { page } = await open();
    await page.click('[data-page="orders"]');
    await expect.poll(() => called("orders:list").length > 0 && engine.pending === 0).toBe(true);
    expect(await page.isDisabled("#order-export")).toBe(true);
    fx.state.orders = [{ id: 1, created_at: Date.now(), customer_name: "Can", phone: "905000000001", items: [], total: "100 TL", status: "yeni" }];
    engine.emit("order", { id: 1 });
    await page.waitForSelector("#order-export:not([disabled])");
    await page.close();
  });
  const rowTexts = (page: Page) => page.locator("#orders tbody tr").allInnerTexts();

  it("lists the orders with their items, filters by status and follows new orders", async () => {
    const { page, g } = await openOrders();
    await page.waitForFunction(() => document.querySelectorAll("#orders tbody tr").length === 2);
    expect(await page.locator("#orders tbody tr >> nth=0 >> td.items").innerText()).toBe("Keten elbise — M × 2\nŞal × 1\n1.450 TL");
    // unreadable stored items arrive as an empty list: only the total shows
    expect(await page.locator("#orders tbody tr >> nth=1 >> td.items").innerText()).toBe("600 TL");
    expect(await page.locator(".notice").count()).toBe(0);
    await page.screenshot({ path: resolve(SHOTS, "orders.png") });

    await page.selectOption("#order-filter", "kargoda");
    await page.waitForFunction(() => document.querySelectorAll("#orders tbody tr").length === 1);
    expect((await rowTexts(page))[0]).toContain("Mehmet Kaya");
    await page.selectOption("#order-filter", "teslim");
    await page.waitForSelector("#orders .empty");
    expect(await text(page, "#orders .empty")).toContain("Bu durumda sipariş yok");

    await page.selectOption("#order-filter", "");
    fx.state.orders.unshift({ id: 13, created_at: Date.now(), customer_name: "Zeynep", phone: "905000000000", items: [], total: "", address: "", payment: "", status: "yeni" });
    engine.emit("order", { id: 13 });
    await page.waitForFunction(() => document.querySelector("#orders tbody tr td")?.textContent === "13");
    expect(g.errors).toEqual([]);
    await page.close();
  });

  it("changes a status, keeps the stored one when refused, and names the export", async () => {
    fx.state.settings.agent.mode = "kapali";
    const { page } = await openOrders();
    expect(await text(page, ".notice")).toContain("(ürün satışı: kapalı)");
    const first = "#orders tbody tr >> nth=0 >> select";
    await page.selectOption(first, "hazirlaniyor");
    await expect.poll(() => called("orders:setStatus").map((c: any) => c.args)).toEqual([[12, "hazirlaniyor"]]);
    await expect.poll(() => page.locator(first).inputValue()).toBe("hazirlaniyor");

    fx.state.failures = { "orders:setStatus": 1 };
    await page.selectOption(first, "iptal");
    await page.waitForSelector(".notice.bad");
    expect(await text(page, ".notice.bad")).toBe("motor hazır değil");
    expect(await page.locator(first).inputValue()).toBe("hazirlaniyor");

    // a cancelled save dialog shows nothing; a saved file shows its path
    await page.click("#order-export");
    await expect.poll(() => called("orders:export").length).toBe(1);
    await page.waitForSelector(".notice.bad", { state: "detached" });
    expect(await page.locator(".notice").count()).toBe(1);
    fx.state.exportAnswer = "/home/d/siparisler-2026-12-16.xlsx";
    await page.click("#order-export");
    await page.waitForFunction(() => document.body.innerText.includes("Kaydedildi: /home/d/siparisler-2026-12-16.xlsx"));
    await page.close();
  });
});

describe("customers", () => {
  it("lists, searches, follows new orders and opens a conversation from a row", async () => {
    const { page, g } = await open();
    await page.click('[data-page="customers"]');
    await page.waitForFunction(() => document.querySelectorAll("#customers tbody tr").length === 2);
    expect(await text(page, "#customer-count")).toBe("2 müşteri");
    const cells = (n: number) => page.locator(`#customers tbody tr >> nth=${n} >> td`).allInnerTexts();
    const a = await cells(0);
    expect(a[0]).toContain("Rehberde");
    expect(a[0]).toContain("+905551112233");
    expect(a.slice(3, 6)).toEqual(["24", "1", "—"]);
    expect((await cells(1)).slice(3, 6)).toEqual(["0", "—", "2"]);
    expect(await page.isDisabled("#customer-export")).toBe(false);
    await page.screenshot({ path: resolve(SHOTS, "customers.png") });

    await page.fill("#customer-search", "kadıköy");
    await page.waitForFunction(() => document.querySelectorAll("#customers tbody tr").length === 1);
    expect(await text(page, "#customer-count")).toBe("1 müşteri");
    await page.fill("#customer-search", "yılmaz905");
    await page.waitForSelector("#customers .empty");
    expect(await text(page, "#customers .empty")).toContain("Sonuç yok");
    await page.fill("#customer-search", "");

    fx.state.customers[0].order_count = 2;
    engine.emit("order", { id: 14 });
    await page.waitForFunction(() => document.querySelectorAll("#customers tbody tr td")[4]?.textContent === "2");

    await page.click("#customers tbody tr >> nth=1");
    expect(await page.getAttribute('[data-page="conv"]', "aria-current")).toBe("page");
    // the conversations page took the hand-off and asked for that chat
    await expect.poll(() => called("conv:messages").map((c: any) => c.args)).toEqual([["905339998877@s.whatsapp.net", { limit: 200 }]]);
    expect(await page.evaluate(() => sessionStorage.getItem("kvt-open-conv"))).toBeNull();
    expect(g.errors).toEqual([]);
    await page.close();
  });

  it("keeps the export off until there are customers, and names the saved file", async () => {
    fx.state.customers = [];
    const { page } = await open();
    await page.click('[data-page="customers"]');
    await page.waitForSelector("#customers .empty");
    expect(await text(page, "#customers .empty")).toContain("Henüz müşteri yok");
    expect(await page.isDisabled("#customer-export")).toBe(true);

    fx.state.customers = [{ jid: "x@s.whatsapp.net", name: "Can", phone: "905000000001", msg_count: 1 }];
    engine.emit("conversation", { jid: "x@s.whatsapp.net" });
    await page.waitForSelector("#customer-export:not([disabled])");
    fx.state.failures = { "customers:export": 1 };
    await page.click("#customer-export");
    await page.waitForSelector(".notice.bad");
    expect(await text(page, ".notice.bad")).toBe("motor hazır değil");
    fx.state.exportAnswer = "/home/d/Müşteriler-2026-12-16.xlsx";
    await page.click("#customer-export");
    await page.waitForFunction(() => document.body.innerText.includes("Kaydedildi: /home/d/Müşteriler-2026-12-16.xlsx"));
    expect(await page.locator(".notice.bad").count()).toBe(0);
    await page.close();
  });
});
