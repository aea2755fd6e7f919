import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import { aiShop } from "../../tests/ui/ai-fixtures.mjs";
// @ts-ignore plain JS test fixture
import { calendarShop } from "../../tests/ui/calendar-fixtures.mjs";
// @ts-ignore plain JS test fixture
import { catalogShop } from "../../tests/ui/catalog-fixtures.mjs";
// @ts-ignore plain JS test fixture
import { AYSE, convShop, ZEYNEP } from "../../tests/ui/conv-fixtures.mjs";
// @ts-ignore plain JS test fixture
import { docsShop } from "../../tests/ui/docs-fixtures.mjs";
// @ts-ignore plain JS test fixture
import { settingsShop } from "../../tests/ui/settings-fixtures.mjs";
// @ts-ignore plain JS test fixture
import { trainShop } from "../../tests/ui/train-fixtures.mjs";
import { LANGUAGES } from "../src/i18n";
import { sourceTexts, translations } from "../src/translations";
import { useShop } from "./harness";

// Every page in each language other than Turkish, over shops with data of every kind: what the
// page shows, besides the shop's own data (names, messages, products), holds no Turkish text.
const LANGS = ["en", "es", "pt", "id", "ar"];
// Letters only Turkish has among the six; ç, ö and ü also where the language has none of them.
const TURKISH: Record<string, RegExp> = {
  en: /[çğıöşüÇĞİÖŞÜ]/,
  es: /[çğıöşÇĞİÖŞ]/,
  pt: /[ğışĞİŞöÖüÜ]/,
  id: /[çğıöşüÇĞİÖŞÜ]/,
  ar: /[çğıöşüÇĞİÖŞÜ]/,
};
// Stored by the engine, shown as they are: the shop's data. Texts the engine makes (its lists,
// logs, model catalogue) are the page's to translate, so they are not data.
const NOT_DATA = new Set(["catalog", "info", "logs", "tests", "failures", "chainStatus", "providers"]);

function dataTexts(state: unknown): string[] {
  const out = new Set<string>();
  const walk = (v: unknown, key: string) => {
    if (NOT_DATA.has(key)) return;
    // the engine's own notes in a chat are its texts; only their values are data
    if (v && typeof v === "object" && (v as any).author === "sistem") {
      const text = String((v as any).text ?? "");
      if (text.includes(": ")) walk(text.slice(text.indexOf(": ") + 2), "");
      return;
    }
    if (typeof v === "string") {
      // a stored note's value ("İnsana devredildi: <the model's reason>") is data too
      for (const line of v.split("\n"))
        for (const part of [line, ...line.split(": ").slice(1)]) if (part.trim().length > 1) out.add(part.trim());
    } else if (Array.isArray(v)) v.forEach((x) => walk(x, ""));
    else if (v && typeof v === "object") for (const [k, x] of Object.entries(v)) walk(x, k);
  };
  walk(state, "");
  // each language's own name, in the language picker
  for (const l of LANGUAGES) out.add(l.name);
  return [...out].sort((a, b) => b.length - a.length);
}

// The table's Turkish texts that read otherwise in the language.
const untranslated = (lang: string) => new Set(sourceTexts.filter((k) => translations[lang][k] !== k));
// A template's variables under their stored Turkish names, and the Turkish seconds unit.
const TURKISH_MARKS = /\{(ad|isletme|tarih|saat|hizmet|personel)\}|\d sn\b/;

// The texts on the page (text nodes, placeholders, titles) that are Turkish once the shop's data
// is taken out.
async function turkishOn(page: Page, lang: string, data: string[]): Promise<string[]> {
  const shown: string[] = await page.evaluate(() => {
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = (n.textContent ?? "").trim();
      // an avatar shows a name's initials: data
      if (text && !n.parentElement?.closest("script,style,textarea,.avatar")) out.push(text);
    }
    for (const el of document.querySelectorAll("textarea")) if (el.value.trim()) out.push(el.value.trim());
    for (const el of document.querySelectorAll("[placeholder],[title],[alt],[aria-label]"))
      for (const a of ["placeholder", "title", "alt", "aria-label"]) {
        const v = el.getAttribute(a)?.trim();
        if (v) out.push(v);
      }
    return out;
  });
  const bad = new Set<string>();
  const keys = untranslated(lang);
  for (const text of shown) {
    let rest = text;
    for (const d of data) if (rest.includes(d)) rest = rest.split(d).join(" ");
    // a table text written in capitals ("METIN") is still that text
    const parts = rest.split(/ · |\n/).map((x) => x.trim());
    const keyed = parts.some((x) => keys.has(x) || [...keys].some((k) => k.length > 3 && k.toLocaleUpperCase("tr") === x.replace(/I/g, "İ")));
    if (TURKISH[lang].test(rest) || TURKISH_MARKS.test(rest) || keyed) bad.add(text);
  }
  return [...bad];
}

interface Stop {
  page: string;
  ready: string;
  // opens what the page holds behind a click (a thread, a dialog)
  then?: (page: Page) => Promise<void>;
}

function walk(name: string, make: () => any, stops: Stop[]) {
  describe(name, () => {
    const env = useShop(make);
    let engine: any;
    beforeEach(() => {
      engine = env.engine;
    });
    const quiet = () => expect.poll(() => engine.pending).toBe(0);

    it.each(LANGS)("%s", async (lang) => {
      env.fx.state.settings.ui_lang = lang;
      env.fx.state.settings.locale = lang;
      const data = dataTexts(env.fx.state);
      const found: string[] = [];
      for (const stop of stops) {
        const { page, errors } = await env.newPage(stop.page);
        await page.waitForSelector(stop.ready);
        await quiet();
        await stop.then?.(page);
        await quiet();
        for (const t of await turkishOn(page, lang, data)) found.push(`${stop.page}: ${t}`);
        expect(errors).toEqual([]);
        await page.close();
      }
      expect(found.join("\n")).toBe("");
    });
  });
}

// The conversations with every kind of note: a handover from the panel, a saved order, an agent's
// picture reply; the technical log with the rows of a failed call, a notice and the dev mode.
function talkShop() {
  const fx = convShop();
  const s = fx.state;
  const t = fx.clock();
  s.messages[ZEYNEP].push(
    { id: 901, jid: ZEYNEP, wa_id: "X1", direction: "out", author: "temsilci", kind: "image", text: "Keten elbise", media: "", processed: 1, ts: t - 60e3 },
    { id: 902, jid: ZEYNEP, wa_id: null, direction: "out", author: "sistem", kind: "text", text: "İnsana devredildi: panelden devralındı", media: "", processed: 1, ts: t - 30e3 },
  );
  // the note as the engine writes it
  for (const m of s.messages[AYSE]) if (m.author === "sistem") m.text = "Sipariş #12 kaydedildi";
  s.messages[AYSE].push({ id: 903, jid: AYSE, wa_id: null, direction: "out", author: "sistem", kind: "text", text: "Sipariş #1 kaydedildi", media: "", processed: 1, ts: t - 10e3 });
  s.logs = [
    { id: 4, level: "error", text: "deneme görseli: /tmp/katalog/a.jpg okunamadı: No such file or directory", ts: t - 4000 },
    { id: 3, level: "info", text: "geliştirme HTTP'si: http://127.0.0.1:47811", ts: t - 3000 },
    { id: 2, level: "error", text: "services:save: hizmet adı boş", ts: t - 2000 },
    { id: 1, level: "warn", text: "bildirim gönderilemedi: WhatsApp bağlı değil", ts: t - 1000 },
  ];
  s.info.fileDialogs = false;
  fx.channels["log:recent"] = () => JSON.parse(JSON.stringify(s.logs));
  return fx;
}

const openChat = (jid: string) => async (page: Page) => {
  await page.click(`#conv-list .conv-row[data-jid="${jid}"]`);
  await page.waitForSelector("#conv-messages .bubble");
};

// The home page while WhatsApp waits for a phone code and the active connection has no key.
function waitingShop() {
  const fx = talkShop();
  fx.state.wa = { status: "qr", me: null, qr: "", hasSession: false, pairCode: "ABCD-EFGH" };
  fx.state.settings.ai.profiles[0].hasKey = false;
  return fx;
}

walk("home while linking", waitingShop, [{ page: "home", ready: "#agent-card" }]);

walk("conversations, orders, customers, home and usage", talkShop, [
  { page: "home", ready: "#agent-card" },
  { page: "conv", ready: "#conv-list .conv-row", then: openChat(ZEYNEP) },
  { page: "conv", ready: "#conv-list .conv-row", then: openChat(AYSE) },
  { page: "orders", ready: "#orders" },
  { page: "customers", ready: "#customers" },
  { page: "usage", ready: "#usage-log", then: (p) => p.click("#usage-log summary") },
  { page: "privacy", ready: ".page h1" },
]);

walk("calendar and reminders", calendarShop, [
  { page: "calendar", ready: "#week-grid" },
  { page: "calendar", ready: "#week-grid", then: async (p) => {
    await p.click("#view-tabs button >> nth=1");
    await p.waitForSelector("#week-list");
  } },
  { page: "calendar", ready: "#week-grid", then: async (p) => {
    await p.click("#appt-new");
    await p.waitForSelector(".modal");
  } },
  { page: "calendar", ready: "#cal-tabs", then: async (p) => {
    await p.click("#cal-tabs button >> nth=1");
    await p.waitForSelector("#appt-settings");
  } },
  { page: "reminders", ready: ".template" },
]);

walk("catalog", catalogShop, [
  { page: "catalog", ready: ".page h1" },
  { page: "catalog", ready: "#product-add", then: async (p) => {
    await p.click("#product-add");
    await p.waitForSelector("#product-editor");
  } },
]);
// every kind of knowledge, one tab after another
const trainStops: Stop[] = [0, 1, 2, 3].map((i) => ({
  page: "train",
  ready: "#knowledge-form .tabs button",
  then: async (p: Page) => {
    const tab = p.locator("#knowledge-form .tabs button").nth(i);
    if (await tab.count()) await tab.click();
  },
}));
walk("training", trainShop, trainStops);
walk("documents", docsShop, [
  { page: "docs", ready: "#docs" },
  { page: "docs", ready: "#doc-paste", then: async (p) => {
    await p.click("#doc-paste");
    await p.waitForSelector("#doc-paste-form");
  } },
  { page: "docs", ready: "#docs tbody tr", then: async (p) => {
    await p.click("#docs tbody tr >> nth=0 >> button >> nth=0");
    await p.waitForSelector("#doc-viewer");
  } },
]);
walk("settings", settingsShop, [{ page: "settings", ready: ".page h1" }]);
// The first start: the wizard's steps up to the connection (the business name is the shop's).
function firstStart() {
  const fx = aiShop();
  fx.state.settings.onboarded = false;
  return fx;
}
walk("first start", firstStart, [
  { page: "", ready: ".wizard" },
  { page: "", ready: ".wizard", then: async (p) => {
    await p.check(".wizard input[type=checkbox]");
    await p.click("#next");
    await p.waitForSelector('.wizard [data-current="1"]');
  } },
]);

walk("AI connections and the test chat", aiShop, [
  { page: "ai", ready: "#ai-chain", then: async (p) => {
    await p.click("#ai-add");
    await p.waitForSelector(".model-row");
  } },
  { page: "ai", ready: "#ai-chain", then: async (p) => {
    await p.click('#ai-chain [data-act="test"] >> nth=0');
    await p.waitForSelector("#ai-chain .test-text:not(:empty)");
    await p.waitForFunction(() => !document.querySelector("#ai-chain .test-text")!.textContent!.includes("…"));
  } },
  { page: "test", ready: ".page h1" },
]);
