import { beforeEach, describe, expect, it } from "vitest";
import { chainView, inUse, moved, outsideList, testLine, tierBadge } from "./ai";
import { dateText, priceText, secondsText } from "./aiformat";
import { setLanguage } from "./i18n";
import { comingSteps, initialForm, manualPrices, otherModels, per1000Lira, savePayload, tokensNote, type Catalog, type CatalogModel } from "./profile-editor";

beforeEach(() => setLanguage("tr"));

const settings = (chain: unknown, ids: string[]) => ({ ai: { chain, profiles: ids.map((id) => ({ id, name: id })) } });

describe("usage order", () => {
  it.each([
    [["a", "gone", "b"], ["a", "b", "c"], ["a", "b"], ["c"]],
    [["b", "a", "b"], ["a", "b"], ["b", "a"], []],
    [undefined, ["a"], [], ["a"]],
    [["x"], [], [], []],
  ])("chain %j over %j shows %j, outside %j", (chain, ids, view, outside) => {
    const s = settings(chain, ids as string[]);
    expect(chainView(s)).toEqual(view);
    expect(outsideList(s).map((p) => p.id)).toEqual(outside);
  });

  it("moves a row by swapping it with its neighbour, never past the ends", () => {
    expect(moved(["a", "b", "c"], 0, 1)).toEqual(["b", "a", "c"]);
    expect(moved(["a", "b", "c"], 2, -1)).toEqual(["a", "c", "b"]);
    expect(moved(["a", "b"], 0, -1)).toEqual(["a", "b"]);
    expect(moved(["a", "b"], 1, 1)).toEqual(["a", "b"]);
  });

  it("takes the first connection that does not rest as the one in use", () => {
    expect(inUse(["a", "b", "c"], {})).toBe("a");
    expect(inUse(["a", "b", "c"], { a: 1, b: 2 })).toBe("c");
    expect(inUse(["a"], { a: 1 })).toBeUndefined();
  });

  it("never names a connection without its key as the one in use", () => {
    const keyless = (id: string) => id === "a";
    expect(inUse(["a", "b"], {}, keyless)).toBe("b");
    expect(inUse(["a"], {}, keyless)).toBeUndefined();
  });

  it("shows the editor's own test of a saved connection as its line", () => {
    expect(testLine({ ok: true, ms: 1500 })).toBe("✅ " + secondsText(1500));
    expect(testLine({ ok: false, error: "API anahtarı yok" })).toBe("❌ API anahtarı yok");
  });

  it.each([
    ["ucretsiz", "warn", "Ücretsiz"],
    ["ucretli", "ok", "Ücretli"],
    [undefined, "", "Katman belirtilmemiş"],
    ["baska", "", "Katman belirtilmemiş"],
  ])("tier %s", (tier, tone, text) => {
    expect(tierBadge(tier)).toEqual({ tone, text });
  });
});

describe("number texts", () => {
  it.each([
    ["tr", 0, "<$0,01"],
    ["tr", 0.009, "<$0,01"],
    ["tr", 0.01, "$0,01"],
    ["tr", 1234.5, "$1.234,50"],
    ["en", 0.25, "$0.25"],
    ["en", 0, "<$0,01"],
  ])("%s price %d is %s", (lang, n, want) => {
    setLanguage(lang);
    expect(priceText(n)).toBe(want);
  });

  it.each([
    ["2026-12-01", "1.12.2026"],
    ["2027-01-09", "9.01.2027"],
    ["bozuk", "bozuk"],
  ])("date %s is %s", (ymd, want) => {
    expect(dateText(ymd)).toBe(want);
  });

  it("writes seconds with one decimal in the language's style", () => {
    expect(secondsText(1234)).toBe("1,2 sn");
    expect(secondsText(undefined)).toBe("0,0 sn");
    setLanguage("en");
    expect(secondsText(2050)).toBe("2.1 s");
    setLanguage("ar");
    expect(secondsText(2050)).toMatch(/ ث$/);
  });
});

const model = (over: Partial<CatalogModel>): CatalogModel => ({
  id: "m", tier: "ekonomik", name: "M", note: "", in: 1, out: 2, audio_in: 0, steps: null,
  recommended: false, preview: false, free_tier: true, deprecated: "", per1000: 2.2, ...over,
});
const catalog: Catalog = { models: [model({ id: "listed" })], asOf: "2026-11-08", source: "", tokens: { in: 7000, out: 300, real: false, calls: 0 } };

describe("connection editor form", () => {
  it("starts a new connection from the provider's capabilities and an edited one as a copy", () => {
    const info = { providers: { gemini: { defaultCaps: { text: true, vision: false } } } };
    const fresh = initialForm(info, null);
    expect(fresh).toEqual({ type: "gemini", name: "Gemini", model: "gemini-3.1-flash-lite", tier: "ucretli", caps: { text: true, vision: false }, price_in: "", price_out: "", price_auto: true });
    expect(fresh.caps).not.toBe(info.providers.gemini.defaultCaps);
    expect(initialForm(info, { id: "p", extra: 1 })).toEqual({ id: "p", extra: 1, tier: "ucretli" });
    expect(initialForm(info, { id: "p", tier: "ucretsiz" }).tier).toBe("ucretsiz");
  });

  it.each([
    [{ model: "listed", price_auto: true }, catalog, false],
    [{ model: "listed", price_auto: false }, catalog, true],
    [{ model: "other", price_auto: true }, catalog, true],
    // before the catalogue arrives nothing is listed
    [{ model: "listed", price_auto: true }, undefined, true],
  ])("%j: manual %s", (form, cat, manual) => {
    expect(manualPrices(form, cat)).toBe(manual);
    expect(savePayload(form, cat).price_auto).toBe(!manual);
  });

  it("offers only the account's models the list does not price", () => {
    expect(otherModels(["listed", "exp-1", "exp-2"], catalog)).toEqual(["exp-1", "exp-2"]);
    expect(otherModels(undefined, catalog)).toEqual([]);
  });
});

describe("model picker texts", () => {
  it("shows only steps after the list's date", () => {
    const m = model({ steps: [{ from: "2026-11-08", in: 1, out: 1 }, { from: "2026-11-09", in: 2, out: 2 }] });
    expect(comingSteps(m, "2026-11-08").map((s) => s.from)).toEqual(["2026-11-09"]);
    expect(comingSteps(model({ steps: null }), "2026-11-08")).toEqual([]);
  });

  it("adds the lira cost only with a rate", () => {
    expect(per1000Lira(2.2, 35)).toBe(" · ≈ ₺77");
    expect(per1000Lira(100, 35)).toBe(" · ≈ ₺3.500");
    expect(per1000Lira(2.2, 0)).toBe("");
    expect(per1000Lira(2.2, null)).toBe("");
  });

  it("explains the estimate from real or assumed reply sizes", () => {
    expect(tokensNote({ in: 12345.6, out: 210.4, real: true, calls: 57 })).toBe(
      "Tahmin, bu işletmenin son 30 gündeki 57 cevabının ortalamasıyla hesaplandı: cevap başına ~12.346 girdi + 210 çıktı token.",
    );
    expect(tokensNote({ in: 7000, out: 300, real: false, calls: 3 })).toMatch(/^Tahmin varsayımdır: cevap başına ~7\.000 girdi \(talimat \+ katalog \+ konuşma\) \+ 300 çıktı token\./);
  });
});
