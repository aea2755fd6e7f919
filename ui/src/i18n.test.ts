// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { formatWhen, localeTag, resolveLanguage, setLanguage, systemLanguage, translate, translateMessage } from "./i18n";
import { translations } from "./translations";

afterEach(() => {
  vi.unstubAllGlobals();
  setLanguage("en");
});

function prefer(languages: string[], language = "") {
  vi.stubGlobal("navigator", { languages, language });
}

describe("language choice", () => {
  it.each([
    [["de-DE", "pt-PT"], "", "pt"],
    [["de-DE"], "", "en"],
    [["AR_EG"], "", "ar"],
    [[], "id-ID", "id"],
    [[], "", "en"],
    [["tr"], "", "tr"],
  ])("system language of %j / %j is %s", (list, one, want) => {
    expect(systemLanguage(list, one)).toBe(want);
  });

  it.each([
    ["es", ["de-DE", "pt-PT"], "es"],
    ["auto", ["de-DE", "pt-PT"], "pt"],
    ["auto", ["de-DE"], "en"],
    ["", ["id"], "id"],
    ["fr", ["ar-SA"], "ar"],
    [undefined, ["tr-TR"], "tr"],
  ])("wanted %j with browser %j resolves to %s", (wanted, list, want) => {
    prefer(list as string[]);
    expect(resolveLanguage(wanted)).toBe(want);
  });

  it("sets lang and dir on the document", () => {
    expect(setLanguage("ar")).toBe("ar");
    expect(document.documentElement.getAttribute("dir")).toBe("rtl");
    expect(document.documentElement.getAttribute("lang")).toBe("ar");
    expect(localeTag()).toBe("ar");
    expect(setLanguage("tr")).toBe("tr");
    expect(document.documentElement.getAttribute("dir")).toBe("ltr");
    expect(localeTag()).toBe("tr-TR");
  });
});

describe("translate", () => {
  const key = "{n} müşteri";

  it.each([
    ["tr", "Ana Sayfa", undefined, "Ana Sayfa"],
    ["tr", key, { n: 3 }, "3 müşteri"],
    ["en", key, { n: 12 }, "12 customers"],
    ["en", "Ana Sayfa", undefined, "Home"],
    ["es", "Ana Sayfa", undefined, translations.es["Ana Sayfa"]],
    ["en", "Ana Sayfa ", undefined, "Ana Sayfa "],
    ["ar", "Tabloda olmayan metin {x}", { x: 1 }, "Tabloda olmayan metin 1"],
    ["en", "{a} ve {b}", { a: "{b}", b: "B" }, "B ve B"],
  ])("%s: %j with %j", (lang, k, values, want) => {
    setLanguage(lang);
    expect(translate(k, values as Record<string, unknown> | undefined)).toBe(want);
  });

  it("falls back to English for an empty entry, and keeps reminder placeholders without values", () => {
    setLanguage("es");
    const saved = translations.es["Ana Sayfa"];
    translations.es["Ana Sayfa"] = "";
    try {
      expect(translate("Ana Sayfa")).toBe("Home");
    } finally {
      translations.es["Ana Sayfa"] = saved;
    }
    const tpl = "Merhaba {ad}, sizi rahatsız etmek istemem; ihtiyacınız olduğunda {isletme} olarak buradayız 🙏";
    expect(translate(tpl)).toContain("{ad}");
    expect(translate(tpl)).toContain("{isletme}");
  });
});

describe("formatWhen", () => {
  const now = new Date(2026, 11, 3, 20, 0).getTime();
  it.each([
    ["tr", new Date(2026, 11, 3, 14, 5).getTime(), "14:05"],
    ["tr", new Date(2026, 0, 9, 9, 7).getTime(), new Date(2026, 0, 9, 9, 7).toLocaleString("tr-TR", { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" })],
    ["en", new Date(2026, 11, 3, 14, 5).getTime(), "02:05 PM"],
    ["en", new Date(2026, 11, 2, 23, 59).getTime(), "12/02, 11:59 PM"],
    ["en", 0, ""],
    ["en", undefined, ""],
  ])("%s %s", (lang, ms, want) => {
    setLanguage(lang);
    expect(formatWhen(ms as number | undefined, now)).toBe(want);
  });
});

describe("engine texts with values", () => {
  it.each([
    ["en", "hizmet adı boş", "the service name is empty"],
    ["en", "bilinmeyen çağrı: x:y", "unknown call: x:y"],
    ["es", "Gemini isteği başarısız: timeout: 30 sn", "falló la solicitud a Gemini: tiempo agotado: 30 s"],
    // a value that is itself an engine text is translated too
    ["en", "ürünler kaydedilemedi: dosya boş", "the products could not be saved: the file is empty"],
    ["en", "tamamen başka bir metin", "tamamen başka bir metin"],
    // a log row of a failed call: the channel stays, its error is translated
    ["en", "services:save: hizmet adı boş", "services:save: the service name is empty"],
    ["en", "deneme görseli: dosya okunamadı: a.jpg", "trial picture: the file could not be read: a.jpg"],
    // a spreadsheet row's problem, with its cause
    ["en", "4. satır: görsel eklenemedi: görsel ekleme hazır değil", "row 4: the picture could not be added: adding pictures is not ready"],
    ["pt", "7. satır: ürün adı boş, atlandı", "linha 7: o nome do produto está vazio, ignorada"],
    ["tr", "bilinmeyen çağrı: x", "bilinmeyen çağrı: x"],
  ])("%s: %j", (lang, text, want) => {
    setLanguage(lang);
    expect(translateMessage(text)).toBe(want);
  });
});
