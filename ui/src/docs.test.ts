import { afterEach, describe, expect, it } from "vitest";
import { activeChars, formatSize, kindText, sizeHint, textStats } from "./docs";
import { setLanguage } from "./i18n";

afterEach(() => setLanguage("tr"));

describe("document size", () => {
  it.each([
    [0, "1 KB"],
    [100, "1 KB"],
    [1536, "2 KB"],
    [1048576, "1024 KB"],
    [1048577, "1.0 MB"],
    [52428800, "50.0 MB"],
  ])("%i bytes -> %s", (n, want) => {
    expect(formatSize(n)).toBe(want);
  });
});

describe("length hint", () => {
  const doc = (chars: number, active: number) => ({ id: 1, name: "", kind: "txt", size: 1, chars, chunks: 1, active, created_at: 0 });
  it("counts only active documents, up to 8000 is short", () => {
    setLanguage("tr");
    expect(activeChars([])).toBe(0);
    expect(sizeHint(activeChars(undefined))).toBe("Belgeler kısa: her mesajda tamamı kullanılır.");
    const list = [doc(5000, 1), doc(3000, 1), doc(9000, 0)];
    expect(activeChars(list)).toBe(8000);
    expect(sizeHint(activeChars(list))).toBe("Belgeler kısa: her mesajda tamamı kullanılır.");
    expect(sizeHint(8001)).toBe("Belgeler uzun: her mesajda en ilgili bölümler kullanılır.");
  });

  it("groups the character count by the interface locale", () => {
    setLanguage("tr");
    expect(textStats(12345, 14)).toBe("12.345 karakter · 14 bölüm");
    setLanguage("en");
    expect(textStats(12345, 14)).toBe("12,345 characters · 14 sections");
    expect(textStats(1, 1)).toBe("1 character · 1 section");
  });
});

describe("document kinds", () => {
  afterEach(() => setLanguage("tr"));
  it.each([
    ["en", "metin", "TEXT"],
    ["tr", "metin", "METİN"],
    ["en", "pdf", "PDF"],
    ["en", undefined, ""],
  ])("%s: %j reads %j", (lang, kind, want) => {
    setLanguage(lang);
    expect(kindText(kind)).toBe(want);
  });
});
