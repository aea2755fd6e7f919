import { existsSync } from "node:fs";
import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import { settingsShop } from "../../tests/ui/settings-fixtures.mjs";
import { SHOTS, useShop } from "./harness";

const env = useShop(settingsShop);
let engine: any;
let fx: ReturnType<typeof settingsShop>;
beforeEach(() => {
  engine = env.engine;
  fx = env.fx;
});

const called = (ch: string) => engine.calls.filter((c: any) => c.ch === ch);
const patches = () => called("settings:set").map((c: any) => c.args[0]);
const text = (page: Page, sel: string) => page.locator(sel).innerText();

// Opens the interface with the given page remembered; `confirm` answers the page's confirmation
// questions (the browser's confirm box in this mode), whose texts are collected.
async function open(opts: { page?: string; wait?: string; confirm?: boolean } = {}) {
  const asked: string[] = [];
  const { page, errors, outside } = await env.newPage(opts.page ?? "", (p) => {
    p.on("dialog", (d) => {
      asked.push(d.message());
      return opts.confirm ? d.accept() : d.dismiss();
    });
  });
  const g = { errors, outside };
  await page.waitForSelector(opts.wait ?? ".app");
  await expect.poll(() => engine.subscribers()).toBeGreaterThan(0);
  await expect.poll(() => engine.pending).toBe(0);
  engine.calls.length = 0;
  return { page, g, asked };
}

describe("first-run wizard", () => {
  it("runs the four steps, writes onboarded and then shows the layout", async () => {
    fx.state.settings.onboarded = false;
    fx.state.wa = { status: "kapali", me: null, qr: "", hasSession: false, pairCode: "" };
    const { page, g } = await open({ wait: ".wizard" });
    const next = page.locator("#next");
    const lit = () => page.locator(".steps > div").evaluateAll((els) => els.map((e) => e.classList.contains("on")));
    expect(await page.locator(".side").count()).toBe(0);
    expect(await text(page, ".wizard h1")).toBe("Hoş geldiniz 👋");
    expect(await text(page, ".wizard-brand small")).toBe("Riviziv · v0.2.2");
    expect(await page.locator(".steps > div").allInnerTexts()).toEqual([
      "1. Bilmeniz gerekenler",
      "2. İşletmeniz",
      "3. Yapay zekâ",
      "4. WhatsApp",
    ]);

    // 1: the notice must be confirmed
    expect(await lit()).toEqual([true, false, false, false]);
    await page.waitForSelector(".wizard .risk");
    expect(await next.isDisabled()).toBe(true);
    await page.check("#read");
    await next.click();

    // 2: a name of blanks is a name; the whole business copy is saved
    expect(await lit()).toEqual([true, true, false, false]);
    await page.fill("#biz-name", "");
    expect(await next.isDisabled()).toBe(true);
    await page.fill("#biz-name", "  ");
    expect(await next.isDisabled()).toBe(false);
    await page.fill("#biz-name", "Deniz Spor");
    await page.fill("#biz-about", "Spor ayakkabı satıyoruz.");
    await next.click();
    await page.waitForSelector('.card[data-current="2"]');
    expect(patches()).toEqual([
      { business: { ...fx.state.settings.business, name: "Deniz Spor", about: "Spor ayakkabı satıyoruz." } },
    ]);
    expect(patches()[0].business.payments).toBe("Kapıda ödeme, havale/EFT");
    expect(called("settings:get").length).toBe(1);

    // 3: no connection yet; back keeps the business copy
    expect(await next.isDisabled()).toBe(true);
    await page.click("text=Geri");
    expect(await page.inputValue("#biz-name")).toBe("Deniz Spor");
    await next.click();
    await page.waitForSelector('.card[data-current="2"]');
    await page.click("#later");

    // 4: not linked: the finish button says so; once linked it says Bitir
    expect(await lit()).toEqual([true, true, true, true]);
    await page.waitForSelector(".wizard .pairing");
    expect(await text(page, "#finish")).toBe("Sonra bağlayacağım");
    await page.screenshot({ path: resolve(SHOTS, "wizard-whatsapp.png"), fullPage: true });
    fx.state.wa = { status: "bagli", me: { jid: "905321112233@s.whatsapp.net", name: "Deniz" }, qr: "", pairCode: "" };
    engine.emit("wa", null);
    await page.waitForFunction(() => document.querySelector("#finish")?.textContent === "Bitir");
    expect(await text(page, ".wizard .notice")).toBe("WhatsApp bağlı: +905321112233");
    await page.click("#finish");
    await page.waitForSelector(".app .side");
    expect(patches().at(-1)).toEqual({ onboarded: true });
    expect(fx.state.settings.onboarded).toBe(true);
    expect(g.errors).toEqual([]);
  });

  it("enables step 3 at once when a connection is stored, and finishes unlinked", async () => {
    Object.assign(fx.state.settings, { onboarded: false });
    fx.state.settings.ai.profiles = [{ id: "p1", type: "gemini", name: "Gemini", hasKey: true }];
    fx.state.wa = { status: "kapali", me: null, qr: "", hasSession: false, pairCode: "" };
    const { page } = await open({ wait: ".wizard" });
    await page.check("#read");
    await page.click("#next");
    await page.click("#next");
    await page.waitForSelector('.card[data-current="2"]');
    expect(await page.locator("#next").isDisabled()).toBe(false);
    await page.click("#next");
    await page.click("#finish");
    await page.waitForSelector(".app .side");
    expect(patches().at(-1)).toEqual({ onboarded: true });
  });

  // the connection editor is its own module; until it is part of the interface the step has none
  const withEditor = existsSync(resolve(__dirname, "../src/profile-editor.tsx"));
  it.skipIf(!withEditor)("lets step 3 go on after a working connection, not after a failing one", async () => {
    fx.state.settings.onboarded = false;
    fx.state.aiTests = [{ ok: true, ms: 800, sample: "Merhaba" }, new Error("API anahtarı geçersiz")];
    const { page } = await open({ wait: ".wizard" });
    await page.check("#read");
    await page.click("#next");
    await page.click("#next");
    await page.waitForSelector('.card[data-current="2"] #pe-save');
    expect(await page.locator("#next").isDisabled()).toBe(true);
    await page.click("#pe-save");
    await page.waitForFunction(() => !(document.querySelector("#next") as HTMLButtonElement).disabled);
    await page.screenshot({ path: resolve(SHOTS, "wizard-ai.png"), fullPage: true });
    expect(called("ai:test").length).toBe(1);
    await page.click("#pe-save");
    await page.waitForFunction(() => (document.querySelector("#next") as HTMLButtonElement).disabled);
    expect(called("ai:test").length).toBe(2);
    await expect.poll(() => called("settings:get").length).toBe(3);
    // a fresh editor after going back and forth, the failed state kept
    await page.click("text=Geri");
    await page.click("#next");
    await page.waitForSelector('.card[data-current="2"] #pe-save');
    expect(await page.locator("#next").isDisabled()).toBe(true);
  });

  it("stays on the step and shows the engine's error when a save fails", async () => {
    fx.state.settings.onboarded = false;
    const { page } = await open({ wait: ".wizard" });
    await page.check("#read");
    await page.click("#next");
    fx.state.failures = { "settings:set": 1 };
    await page.click("#next");
    await page.waitForSelector(".wizard .notice.bad");
    expect(await text(page, ".wizard .notice.bad")).toBe("motor hazır değil");
    expect(await page.getAttribute(".wizard .card", "data-current")).toBe("1");
  });
});

describe("privacy page", () => {
  const langs = ["tr", "en", "es", "pt", "id", "ar"];

  it("shows the risk notice in all six languages, Arabic right-to-left, with this platform's key store", async () => {
    for (const lang of langs) {
      fx.state.settings.locale = lang;
      const { page } = await open({ page: "privacy" });
      await page.waitForSelector(".risk");
      expect(await page.getAttribute("html", "lang")).toBe(lang);
      expect(await page.getAttribute("html", "dir")).toBe(lang === "ar" ? "rtl" : "ltr");
      const body = await text(page, ".risk");
      expect(body).not.toContain("Windows");
      expect(body).not.toContain("macOS");
      if (lang !== "tr") expect(body).not.toContain("Bilgisayar açık olmalı");
      expect(await text(page, "code.path")).toBe("/home/deniz/.config/Veverir Oruvaz Azadovivev");
      await page.screenshot({ path: resolve(SHOTS, `privacy-${lang}.png`), fullPage: true });
      await page.close();
    }
  });

  it("keeps the Windows wording on Windows", async () => {
    fx.state.info.platform = "win32";
    const { page } = await open({ page: "privacy" });
    expect(await text(page, ".risk")).toContain(
      "API anahtarlarınız işletim sisteminin korumalı deposunda (macOS Anahtar Zinciri / Windows kullanıcı hesabı şifrelemesi) saklanır.",
    );
    expect(called("app:info").length).toBe(0);
  });

  it("shows the notice as the wizard's first step", async () => {
    fx.state.settings.onboarded = false;
    fx.state.settings.locale = "ar";
    const { page } = await open({ wait: ".wizard .risk" });
    await page.screenshot({ path: resolve(SHOTS, "wizard-ar.png"), fullPage: true });
    expect(await page.getAttribute("html", "dir")).toBe("rtl");
  });
});

describe("settings page", () => {
  it("saves the edits as one patch, digits-only number, then reloads and marks it saved", async () => {
    fx.state.settings.locale = "de";
    const { page, g } = await open({ page: "settings" });
    expect(await page.inputValue("#locale")).toBe("auto");
    expect(await text(page, '#locale option[value="auto"]')).toBe("System language (English)");
    expect(await page.isVisible("#handover_after_patterns")).toBe(true);
    await page.setViewportSize({ width: 1280, height: 2700 });
    await page.screenshot({ path: resolve(SHOTS, "settings.png") });
    await page.setViewportSize({ width: 1280, height: 820 });

    await page.check('input[name="mode"][value="kapali"]');
    expect(await page.locator("#handover_after_patterns").count()).toBe(0);
    expect(await text(page, ".notice.warn")).toContain("Sales and appointments are both off");
    await page.check("#appt");
    expect(await page.locator(".notice.warn").count()).toBe(0);
    await page.fill("#first_delay_min", "");
    await page.fill("#batch_window", "8");
    await page.check("#reply_scope");
    await page.uncheck("#on_handover");
    await page.check("#start_minimized");
    await page.click("#owner_jid");
    await page.keyboard.type("+90 (555) 111 22 33");
    expect(await page.inputValue("#owner_jid")).toBe("905551112233");

    await page.click("#save");
    await page.waitForSelector("#saved");
    const s = fx.state.settings;
    expect(patches()).toEqual([
      {
        agent: {
          ...s.agent,
          mode: "kapali",
          first_delay_min: 0,
          batch_window: 8,
          reply_scope: "rehber_disi",
          handover_after_patterns: true,
        },
        notify: { owner_jid: "905551112233@s.whatsapp.net", on_order: true, on_handover: false },
        system: { open_at_login: true, prevent_sleep: true, start_minimized: true },
        locale: "de",
        appointments: { enabled: true },
      },
    ]);
    // the other appointment settings stay as they were
    expect(s.appointments.services).toEqual([{ id: 1, name: "Kesim" }]);
    expect(called("settings:get").length).toBe(1);

    // any edit clears the mark; clearing the number stores an empty text
    await page.fill("#owner_jid", "");
    expect(await page.locator("#saved").count()).toBe(0);
    await page.click("#save");
    await page.waitForSelector("#saved");
    expect(patches()[1].notify.owner_jid).toBe("");
    expect(g.errors).toEqual([]);
  });

  it("lines the naturalness fields up: labels at the top, inputs at the bottom, in Turkish and Arabic", async () => {
    for (const lang of ["tr", "ar"]) {
      fx.state.settings.locale = lang;
      fx.state.settings.ui_lang = lang;
      const { page } = await open({ page: "settings", wait: "#batch_window" });
      const ids = ["first_delay_min", "first_delay_max", "batch_window"];
      // All three tops from one layout, read again until the page has settled (a late answer or
      // font can still move the form by a pixel while it is measured).
      const tops = (part: "input" | "label") =>
        page.evaluate(
          ({ ids, part }) =>
            ids.map((id) => {
              const input = document.getElementById(id)!;
              const el = part === "input" ? input : input.parentElement!.querySelector(":scope > span")!;
              return Math.round(el.getBoundingClientRect().top);
            }),
          { ids, part },
        );
      for (const part of ["input", "label"] as const) {
        await expect.poll(async () => new Set(await tops(part)).size, { message: `${lang} ${part}s ${await tops(part)}` }).toBe(1);
      }
      await page.close();
    }
  });

  it("switches the interface language to the saved choice", async () => {
    const { page } = await open({ page: "settings" });
    await page.selectOption("#locale", "en");
    await page.click("#save");
    await page.waitForSelector("#saved");
    expect(patches()[0].locale).toBe("en");
    expect(await page.getAttribute("html", "lang")).toBe("en");
    expect(await text(page, ".main h1")).toBe("Settings");
    expect(await text(page, '.nav [data-page="settings"]')).toBe("Settings");
    // the engine's language follows
    expect(patches()[1]).toEqual({ ui_lang: "en" });
  });

  it("shows a failed save and keeps the edits", async () => {
    const { page } = await open({ page: "settings" });
    await page.fill("#batch_window", "9");
    fx.state.failures = { "settings:set": 1 };
    await page.click("#save");
    await page.waitForSelector(".settings > .notice.bad");
    expect(await text(page, ".settings > .notice.bad")).toBe("motor hazır değil");
    expect(await page.locator("#saved").count()).toBe(0);
    expect(await page.inputValue("#batch_window")).toBe("9");
  });

  it("checks the backup password before the engine is asked", async () => {
    const { page } = await open({ page: "settings" });
    await page.check("#include_keys");
    await page.fill("#backup_pw", "12345");
    await page.fill("#backup_pw2", "12345");
    await page.click("#backup_export");
    await page.waitForSelector("#backup_error");
    expect(await text(page, "#backup_error")).toBe("Parola en az 6 karakter olmalı");
    await page.fill("#backup_pw", "123456");
    await page.click("#backup_export");
    await page.waitForFunction(() => document.querySelector("#backup_error")?.textContent === "Parolalar aynı değil");
    expect(called("backup:export")).toEqual([]);

    fx.state.backupExport.keys = true;
    await page.fill("#backup_pw2", "123456");
    await page.click("#backup_export");
    await page.waitForSelector("#backup_result");
    expect(called("backup:export").map((c: any) => c.args)).toEqual([["123456"]]);
    expect(await text(page, "#backup_result")).toBe(
      "Yedek kaydedildi: /home/deniz/whatsapp-asistani-yedek-2026-12-16.zip · API anahtarları şifreli olarak dahil",
    );
    expect(await page.locator("#backup_error").count()).toBe(0);

    // without keys the password is not sent; a cancelled dialog shows nothing
    await page.uncheck("#include_keys");
    fx.state.backupExport = null;
    await page.click("#backup_export");
    await expect.poll(() => called("backup:export").length).toBe(2);
    expect(called("backup:export")[1].args).toEqual([""]);
    await expect.poll(() => engine.pending).toBe(0);
    expect(await page.locator("#backup_result, #backup_error").count()).toBe(0);
  });

  it("restores only after confirmation, then reloads and takes the restored settings", async () => {
    const first = await open({ page: "settings", confirm: false });
    await first.page.fill("#restore_pw", "gizli-parola");
    await first.page.click("#backup_import");
    await expect.poll(() => first.asked.length).toBe(1);
    expect(first.asked[0]).toContain("Yedekten geri yüklensin mi?");
    await first.page.waitForTimeout(200);
    expect(engine.calls).toEqual([]);
    await first.page.close();

    const { page, asked } = await open({ page: "settings", confirm: true });
    fx.state.restoredSettings = { ...fx.state.settings, agent: { ...fx.state.settings.agent, batch_window: 12 } };
    await page.fill("#batch_window", "7");
    await page.fill("#restore_pw", "gizli-parola");
    await page.click("#backup_import");
    await page.waitForSelector("#backup_result");
    expect(asked.length).toBe(1);
    expect(engine.calls.map((c: any) => c.ch)).toEqual(["backup:import", "settings:get", "settings:get"]);
    expect(called("backup:import")[0].args).toEqual(["gizli-parola"]);
    expect(await text(page, "#backup_result")).toBe(
      "Geri yüklendi: 16 tablo, 4 görsel. Önceki durumun yedeği: /d/yedekler/geri-yukleme-oncesi-2026-12-16-101500.zip",
    );
    // the unsaved edit gives way to the restored value once the reloaded settings are drawn
    await expect.poll(() => page.inputValue("#batch_window")).toBe("12");

    fx.state.backupImport = new Error("yedek parolası yanlış");
    await page.click("#backup_import");
    await page.waitForSelector("#backup_error");
    expect(await text(page, "#backup_error")).toBe("yedek parolası yanlış");
    expect(await page.inputValue("#batch_window")).toBe("12");
  });

  it("unlinks WhatsApp only after confirmation", async () => {
    const first = await open({ page: "settings", confirm: false });
    expect(await text(first.page, "#wa-me")).toBe("+905321112233");
    await first.page.click("#wa-logout");
    await expect.poll(() => first.asked).toEqual(["WhatsApp bağlantısı kaldırılsın mı? Tekrar QR okutmanız gerekir."]);
    await first.page.waitForTimeout(200);
    expect(engine.calls).toEqual([]);
    await first.page.close();

    const { page } = await open({ page: "settings", confirm: true });
    await page.click("#wa-logout");
    await page.waitForFunction(() => document.querySelector("#wa-me")?.textContent === "Bağlı değil");
    expect(engine.calls.map((c: any) => c.ch)).toEqual(["wa:logout", "wa:status"]);
  });

  it("opens the calendar and reminders pages from their links", async () => {
    const { page } = await open({ page: "settings" });
    await page.click("text=Hizmetler, saatler ve personel");
    expect(await page.getAttribute('[data-page="calendar"]', "aria-current")).toBe("page");
    await page.click('[data-page="settings"]');
    await page.click("text=Hatırlatmaları aç");
    expect(await page.getAttribute('[data-page="reminders"]', "aria-current")).toBe("page");
  });
});
