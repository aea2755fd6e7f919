import { afterEach, describe, expect, it } from "vitest";
import { activeProfile, greeting, lacksKey, modeLabel, problemText } from "./home";
import { setLanguage } from "./i18n";
import { avatarColor, avatarColors, avatarText, lacksDialogs, waStatusInfo } from "./widgets";

afterEach(() => setLanguage("tr"));

describe("Avatar", () => {
  it.each([
    ["tr", "+90 555 111 22 33", "#"],
    ["tr", "905551112233", "#"],
    ["tr", "ilker yılmaz", "İY"],
    ["en", "ilker yılmaz", "IY"],
    ["tr", "  ayşe  ", "A"],
    ["tr", "(Ali) 12 Veli Can", "AV"],
    ["tr", "🙂 ☕", "?"],
    ["tr", "", "?"],
    ["tr", undefined, "?"],
    ["en", "Ömer Şahin Kaya", "ÖŞ"],
  ])("%s: %j shows %s", (lang, name, want) => {
    setLanguage(lang);
    expect(avatarText(name)).toBe(want);
  });

  it("takes its colour from the name, the same every time", () => {
    // h = ((0*31 + 65)*31 + 66) = 2081 -> 2081 % 8 = 1
    expect(avatarColor("AB")).toBe(avatarColors[1]);
    expect(avatarColor("+AB")).toBe(avatarColors[1]);
    const long = "Çok uzun bir müşteri adı ile taşma denemesi 🙂🙂🙂";
    expect(avatarColor(long)).toBe(avatarColor(long));
    expect(avatarColors).toContain(avatarColor(long));
  });
});

describe("home rules", () => {
  const base = {
    agent: { enabled: true },
    ai: { profiles: [{ id: "p1", name: "A" }], active_profile: "p1" },
  };
  it.each([
    ["everything fine", base, "bagli", ""],
    ["agent off wins over WhatsApp", { ...base, agent: { enabled: false } }, "kapali", "Temsilci kapalı; müşterilere cevap vermiyor."],
    ["WhatsApp before AI", { ...base, ai: { profiles: [], active_profile: "" } }, "qr", "WhatsApp bağlı değil; mesajlar temsilciye ulaşmıyor."],
    ["active id without a profile", { ...base, ai: { profiles: [{ id: "p2" }], active_profile: "p1" } }, "bagli", "Yapay zekâ bağlantısı yok; temsilci cevap üretemiyor."],
  ])("%s", (_name, settings, wa, want) => {
    expect(problemText(settings, wa)).toBe(want);
  });

  // An active connection without its key cannot answer, unless a later one in the chain can.
  const gemini = { providers: { gemini: { needsKey: true }, yerel: { needsKey: false } } };
  const keys = (a: unknown, b: unknown, extra: Record<string, unknown> = {}) => ({
    agent: { enabled: true },
    ai: {
      active_profile: "p1",
      chain: ["p1", "p2"],
      profiles: [
        { id: "p1", type: "gemini", hasKey: a },
        { id: "p2", type: "gemini", hasKey: b },
      ],
      ...extra,
    },
  });
  const noKey = "Yapay zekâ bağlantısının API anahtarı yok; temsilci cevap üretemiyor.";
  it.each([
    ["active without key, next with key", keys(false, true), ""],
    ["both without key", keys(false, false), noKey],
    ["no fallback: only the active one counts", keys(false, true, { fallback: false }), noKey],
    ["active with key", keys(true, false), ""],
    ["active outside the chain", keys(false, true, { chain: ["p2"] }), noKey],
    ["key not known", keys(undefined, undefined), ""],
  ])("%s", (_name, settings, want) => {
    expect(problemText(settings, "bagli", gemini)).toBe(want);
  });

  it("does not ask for a key where the provider needs none", () => {
    expect(lacksKey({ type: "yerel", hasKey: false }, gemini)).toBe(false);
    expect(lacksKey({ type: "gemini", hasKey: false }, gemini)).toBe(true);
  });

  it("finds the active profile, labels modes and greets by hour", () => {
    expect(activeProfile(base)?.name).toBe("A");
    expect(activeProfile({})).toBeUndefined();
    expect(modeLabel("siparis")).toBe("Sipariş alır");
    expect(modeLabel("x")).toBe("x");
    expect([0, 5, 6, 11, 12, 17, 18, 23].map(greeting)).toEqual([
      "İyi geceler", "İyi geceler", "Günaydın", "Günaydın", "İyi günler", "İyi günler", "İyi akşamlar", "İyi akşamlar",
    ]);
    setLanguage("en");
    expect(modeLabel("devir")).toBe("Informs, then hands over to you");
  });

  it("shows an unknown WhatsApp code as it is, without a tone", () => {
    expect(waStatusInfo("gelecek")).toEqual({ tone: "", text: "gelecek" });
    expect(waStatusInfo("cikis").tone).toBe("bad");
  });

  it("says the linking waits for the phone code while one is on show", () => {
    setLanguage("en");
    expect(waStatusInfo("qr", "ABCD-EFGH")).toEqual({ tone: "warn", text: "Waiting for the code to be entered on the phone" });
    expect(waStatusInfo("qr", "").text).toBe("Waiting for QR scan");
    expect(waStatusInfo("bagli", "ABCD-EFGH").text).toBe("WhatsApp connected");
  });
});

describe("file dialogs", () => {
  it.each([
    [{ fileDialogs: false }, true],
    [{ fileDialogs: true }, false],
    // an engine that does not say has its dialogs
    [{}, false],
    [null, false],
  ])("%j lacks dialogs: %s", (info, want) => {
    expect(lacksDialogs(info)).toBe(want);
  });
});
