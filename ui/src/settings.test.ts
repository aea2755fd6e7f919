import { afterEach, describe, expect, it } from "vitest";
import { setLanguage } from "./i18n";
import { keyStoreText } from "./privacy";
import {
  exportMessage,
  exportProblem,
  localeChoice,
  numberOf,
  ownerJidFromInput,
  ownerJidShown,
  restoreMessage,
  settingsPatch,
} from "./settings";
import { hasProfiles } from "./wizard";

afterEach(() => setLanguage("tr"));

describe("settings patch", () => {
  const work = {
    locale: "de",
    ui_lang: "en",
    onboarded: true,
    business: { name: "Deniz" },
    agent: { mode: "kapali", handover_after_patterns: false, first_delay_min: 0 },
    notify: { owner_jid: "905551112233@s.whatsapp.net", on_order: true, on_handover: false },
    system: { open_at_login: false, prevent_sleep: true, start_minimized: true },
    ai: { profiles: [{ id: "p1" }] },
    appointments: { enabled: true, slot_minutes: 30, services: [{ id: 1 }] },
  };

  it("sends agent, notify and system whole, the locale, and only the appointment switch", () => {
    expect(settingsPatch(work)).toEqual({
      agent: work.agent,
      notify: work.notify,
      system: work.system,
      locale: "de",
      appointments: { enabled: true },
    });
  });

  it("always carries system and a boolean appointment switch", () => {
    const p = settingsPatch({ agent: {}, appointments: { enabled: "yes" } });
    expect(p.system).toEqual({});
    expect(p.appointments).toEqual({ enabled: false });
    expect(Object.keys(p).sort()).toEqual(["agent", "appointments", "locale", "notify", "system"]);
  });
});

describe("notification number", () => {
  it.each([
    ["+90 (555) 111-22 33", "905551112233@s.whatsapp.net"],
    ["905551112233", "905551112233@s.whatsapp.net"],
    ["", ""],
    ["+ ( ) -", ""],
  ])("%j is stored as %j", (typed, want) => {
    expect(ownerJidFromInput(typed)).toBe(want);
  });

  it("shows the part before @", () => {
    expect(ownerJidShown("905551112233@s.whatsapp.net")).toBe("905551112233");
    expect(ownerJidShown("")).toBe("");
    expect(ownerJidShown(undefined)).toBe("");
  });
});

describe("language choice and numbers", () => {
  it.each([
    ["tr", "tr"],
    ["ar", "ar"],
    ["auto", "auto"],
    ["de", "auto"],
    [undefined, "auto"],
  ])("%j shows %j", (stored, shown) => {
    expect(localeChoice(stored)).toBe(shown);
  });

  it("reads number boxes, an empty one as 0", () => {
    expect([numberOf("12"), numberOf("2.5"), numberOf(""), numberOf("-"), numberOf("1e400")]).toEqual([12, 2.5, 0, 0, 0]);
  });
});

describe("backup", () => {
  it.each([
    [false, "", "", ""],
    [true, "12345", "12345", "Parola en az 6 karakter olmalı"],
    [true, "ğüşiöç", "ğüşiöç", ""],
    [true, "🙂🙂🙂🙂🙂", "🙂🙂🙂🙂🙂", "Parola en az 6 karakter olmalı"],
    [true, "123456", "123457", "Parolalar aynı değil"],
    [true, "12345", "99999", "Parola en az 6 karakter olmalı"],
    [true, "123456", "123456", ""],
  ])("keys %s, %j / %j: %j", (keys, pw, pw2, want) => {
    expect(exportProblem(keys, pw, pw2)).toBe(want);
  });

  it("words the export and restore answers", () => {
    expect(exportMessage({ path: "/h/y.zip", media: 3, keys: false })).toBe("Yedek kaydedildi: /h/y.zip");
    expect(exportMessage({ path: "/h/y.zip", media: 3, keys: true })).toBe(
      "Yedek kaydedildi: /h/y.zip · API anahtarları şifreli olarak dahil",
    );
    const res = { tables: 16, media: 4, keys: 0, safety: "/d/yedekler/g.zip" };
    expect(restoreMessage(res)).toBe("Geri yüklendi: 16 tablo, 4 görsel. Önceki durumun yedeği: /d/yedekler/g.zip");
    expect(restoreMessage({ ...res, keys: 2 })).toBe(
      "Geri yüklendi: 16 tablo, 4 görsel, 2 API anahtarı. Önceki durumun yedeği: /d/yedekler/g.zip",
    );
    setLanguage("en");
    expect(restoreMessage({ ...res, keys: 1 })).toBe(
      "Restored: 16 tables, 4 images, 1 API key. Backup of the previous state: /d/yedekler/g.zip",
    );
    expect(restoreMessage({ ...res, tables: 1, media: 1, keys: 3 })).toBe(
      "Restored: 1 table, 1 image, 3 API keys. Backup of the previous state: /d/yedekler/g.zip",
    );
  });
});

describe("privacy and wizard", () => {
  it("names the key store of the platform the program runs on", () => {
    expect(keyStoreText("linux")).toContain("masaüstünün gizli anahtar deposu");
    expect(keyStoreText("linux")).not.toContain("Windows");
    expect(keyStoreText("win32")).toContain("Windows kullanıcı hesabı şifrelemesi");
    setLanguage("en");
    expect(keyStoreText("linux")).toBe("Your API keys are kept in the operating system's protected store (the desktop's secret store).");
  });

  it("says keys stay in memory when the engine keeps them there", () => {
    for (const platform of ["linux", "win32", "darwin"]) {
      expect(keyStoreText(platform, true)).toContain("yalnız bellekte");
      expect(keyStoreText(platform, true)).not.toContain("korumalı deposunda");
    }
    expect(keyStoreText("linux", false)).toContain("masaüstünün gizli anahtar deposu");
    setLanguage("en");
    expect(keyStoreText("linux", true)).toContain("kept in memory only");
  });

  it("counts stored connections as AI ready", () => {
    expect(hasProfiles({ ai: { profiles: [{ id: "p" }] } })).toBe(true);
    expect(hasProfiles({ ai: { profiles: [] } })).toBe(false);
    expect(hasProfiles({})).toBe(false);
  });
});
