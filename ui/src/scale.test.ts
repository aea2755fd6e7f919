import { describe, expect, it } from "vitest";
import { formatWhen, setLanguage } from "./i18n";
import { DATE_AND_TIME, dateFormat, formatterCount, nextShown, shownCount, takeGroups } from "./scale";

describe("cached date formats", () => {
  it("builds one formatter per locale and options however many dates are formatted", () => {
    const now = new Date(2026, 11, 3, 20, 0).getTime();
    setLanguage("tr");
    formatWhen(now - 60e3, now);
    formatWhen(now - 9 * 86400e3, now);
    const before = formatterCount();
    for (let i = 0; i < 2000; i++) formatWhen(now - i * 3600e3, now);
    expect(formatterCount()).toBe(before);
    setLanguage("en");
    formatWhen(now - 9 * 86400e3, now);
    expect(formatterCount()).toBe(before + 1);
  });

  it.each([
    ["tr-TR", { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" }],
    ["en-US", { hour: "2-digit", minute: "2-digit" }],
    ["ar", { dateStyle: "medium", timeStyle: "short" }],
  ] as [string, Intl.DateTimeFormatOptions][])("%s %j writes what toLocaleString writes", (locale, opts) => {
    const d = new Date(2026, 4, 17, 9, 7);
    expect(dateFormat(locale, opts).format(d)).toBe(d.toLocaleString(locale, opts));
    expect(dateFormat(locale, { ...opts })).toBe(dateFormat(locale, opts));
  });
  it.each(["tr-TR", "en-US", "ar", "pt-BR"])("%s: the plain date and time as toLocaleString writes it", (locale) => {
    const d = new Date(2026, 10, 3, 21, 4, 9);
    expect(dateFormat(locale, DATE_AND_TIME).format(d)).toBe(d.toLocaleString(locale));
  });
});

describe("growing lists", () => {
  it.each([
    // shown, total, page, next
    [60, 20000, 60, 120],
    [60, 70, 60, 70],
    [0, 5, 60, 5],
    [-3, 100, 10, 10],
    [70, 70, 60, 70],
  ])("after %i of %i by %i: %i", (shown, total, page, want) => {
    expect(nextShown(shown, total, page)).toBe(want);
  });
  it("never shows more rows than there are", () => {
    expect(shownCount(60, 3)).toBe(3);
    expect(shownCount(60, 0)).toBe(0);
    expect(shownCount(-1, 10)).toBe(0);
  });
  it("cuts groups to the first rows in order", () => {
    const g = (category: string, n: number) => ({ category, items: Array.from({ length: n }, (_, i) => category + i) });
    const groups = [g("a", 3), g("b", 4), g("c", 2)];
    const cut = (n: number) => takeGroups(groups, n).map((x) => `${x.group.category}:${x.items.length}`);
    expect(cut(0)).toEqual([]);
    expect(cut(2)).toEqual(["a:2"]);
    expect(cut(3)).toEqual(["a:3"]);
    expect(cut(5)).toEqual(["a:3", "b:2"]);
    expect(cut(100)).toEqual(["a:3", "b:4", "c:2"]);
    expect(takeGroups(groups, 5)[1].group).toBe(groups[1]);
    expect(takeGroups(groups, 100)[1].items).toBe(groups[1].items);
  });
});
