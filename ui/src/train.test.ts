import { afterEach, describe, expect, it } from "vitest";
import { canAdd, hideAiOffered, kindLabel } from "./train";
import { setLanguage } from "./i18n";

afterEach(() => setLanguage("tr"));

describe("adding a knowledge entry", () => {
  it.each([
    [{ kind: "bilgi", title: "", content: "Kargo 2 gün" }, true],
    [{ kind: "kural", title: "", content: " " }, true],
    [{ kind: "bilgi", title: "Kargo", content: "" }, false],
    [{ kind: "sss", title: "", content: "2 gün" }, false],
    [{ kind: "sss", title: "Kargo?", content: "" }, false],
    [{ kind: "sss", title: " ", content: "2 gün" }, true],
  ])("%j -> %s", (form, want) => {
    expect(canAdd(form)).toBe(want);
  });
});

describe("kinds and languages", () => {
  it("labels the known kinds and shows others raw", () => {
    setLanguage("en");
    expect(kindLabel("sss")).not.toBe("Sık soru");
    expect(kindLabel("not")).toBe("not");
    setLanguage("tr");
    expect(kindLabel("sss")).toBe("Sık soru");
  });

  it("offers hiding the AI only in Turkish", () => {
    expect(["tr", "en", "es", "pt", "id", "ar"].map((l) => (setLanguage(l), hideAiOffered()))).toEqual([true, false, false, false, false, false]);
  });
});
