import { afterEach, describe, expect, it } from "vitest";
import { setLanguage, translate } from "./i18n";
import { appendVariable, cleanEntries, previewText, reminderPatch, shownTemplate, shownVariable, storedTemplate } from "./reminders";

afterEach(() => {
  setLanguage("tr");
});

describe("cleaning before the save", () => {
  it.each([
    ["kept as a number", [{ after: "2", unit: "gun", text: "a" }], [{ after: 2, unit: "gun", text: "a" }]],
    ["emptied amount", [{ after: "", text: "a" }], [{ after: 1, text: "a" }]],
    ["zero and junk", [{ after: 0, text: "a" }, { after: "x", text: "b" }], [{ after: 1, text: "a" }, { after: 1, text: "b" }]],
    ["fractions stay", [{ after: "1.5", text: "a" }], [{ after: 1.5, text: "a" }]],
    ["empty and blank texts go", [{ after: 3, text: "" }, { after: 3, text: " \n " }, { after: 4 }, { after: 5, text: "c" }], [{ after: 5, text: "c" }]],
  ])("%s", (_name, list, want) => {
    expect(cleanEntries(list, "after")).toEqual(want);
  });

  it("builds the patch with numeric hours and only two appointment keys", () => {
    const rem = { enabled: false, quiet_start: "21", quiet_end: 9, opt_out_line: true, steps: [{ after: "", unit: "saat", text: "x" }, { after: 1, text: "" }] };
    const appt = { enabled: false, slot_step: 30, reminder_enabled: true, reminders: [{ before: "0", unit: "gun", text: "y" }] };
    expect(reminderPatch(rem, appt)).toEqual({
      reminders: { enabled: false, quiet_start: 21, quiet_end: 9, opt_out_line: true, steps: [{ after: 1, unit: "saat", text: "x" }] },
      appointments: { reminder_enabled: true, reminders: [{ before: 1, unit: "gun", text: "y" }] },
    });
  });
});

describe("preview", () => {
  it.each([
    ["{ad} at the very start", "{ad}, merhaba", "Deniz", "Ayşe, merhaba"],
    ["{ad} after a word", "Merhaba {ad}, nasılsınız", "Deniz", "Merhaba Ayşe, nasılsınız"],
    ["{ad} after a line break takes its place", "Merhaba\n{ad}", "Deniz", "Merhaba Ayşe"],
    ["{ad} glued to a word gets a blank", "Selam{ad}", "Deniz", "Selam Ayşe"],
    ["every variable", "{tarih} {saat} {hizmet} {personel} — {isletme}", "Deniz", "Perşembe 12.11.2026 15:00 Saç kesimi Elif — Deniz"],
    ["no business name", "{isletme} olarak", "", "İşletmeniz olarak"],
    ["a dollar sign in the name is plain text", "{isletme}", "A$&B $1", "A$&B $1"],
    ["other braces stay", "{ad} {kod} {ad", "Deniz", "Ayşe {kod} {ad"],
  ])("%s", (_name, text, business, want) => {
    expect(previewText(text, business)).toBe(want);
  });

  it("translates the sample words with the interface", () => {
    setLanguage("en");
    expect(previewText("{tarih} · {hizmet} · {isletme}", "")).toBe("Thursday 12.11.2026 · Haircut · Your business");
  });

  it("appends a variable after trailing blanks are cut", () => {
    expect(appendVariable("Merhaba  \n", "{ad}")).toBe("Merhaba {ad}");
    expect(appendVariable("", "{ad}")).toBe(" {ad}");
  });
});

describe("template variables in the owner's language", () => {
  it.each([
    ["en", "Merhaba {ad}, {tarih} {saat} — {isletme}", "Merhaba {name}, {date} {time} — {business}"],
    ["ar", "{hizmet} {personel}", "{الخدمة} {الموظف}"],
    ["tr", "Merhaba {ad}", "Merhaba {ad}"],
    // an unknown name stays as it is
    ["en", "{kod} {ad}", "{kod} {name}"],
  ])("%s: %j shows as %j and saves back", (lang, stored, shown) => {
    setLanguage(lang);
    expect(shownTemplate(stored)).toBe(shown);
    expect(storedTemplate(shown)).toBe(stored);
  });

  it("takes the stored names typed by hand too, and names the buttons in the language", () => {
    setLanguage("es");
    expect(storedTemplate("Hola {nombre} y {ad}, {fecha}")).toBe("Hola {ad} y {ad}, {tarih}");
    expect(shownVariable("{personel}")).toBe("{personal}");
    setLanguage("pt");
    // the ready texts are shown with the names of the language, whatever their translation holds
    expect(shownTemplate(translate("Merhaba {ad}, bugün saat {saat} randevunuz var. Görüşmek üzere!"))).not.toMatch(/\{ad\}|\{saat\}/);
  });
});
