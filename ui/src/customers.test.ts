import { afterEach, describe, expect, it } from "vitest";
import { customerCount, customerMatches } from "./customers";
import { setLanguage } from "./i18n";

describe("customer count", () => {
  afterEach(() => setLanguage("tr"));
  it.each([
    ["tr", 1, "1 müşteri"],
    ["tr", 5, "5 müşteri"],
    ["en", 1, "1 customer"],
    ["en", 0, "0 customers"],
    ["en", 2, "2 customers"],
    ["es", 1, "1 cliente"],
  ])("%s %d -> %j", (lang, n, want) => {
    setLanguage(lang);
    expect(customerCount(n)).toBe(want);
  });
});

describe("customer search", () => {
  const c = { name: "Ayşe Yılmaz", phone: "905551112233", address: "Moda Cad. 5, Kadıköy" };
  it.each([
    ["", true],
    ["  ", true],
    ["  AYŞE ", true],
    ["5551", true],
    ["kadıköy", true],
    ["yılmaz905", false],
    ["yılmaz 905", true],
    ["ankara", false],
  ])("%j -> %s", (q, want) => {
    expect(customerMatches(c, q)).toBe(want);
  });

  // Capital İ lower-cases to i plus a combining dot; I, ı and İ fold to i on both sides.
  it.each(["ibrahim", "İbrahim", "IBRAHIM", "ıbrahım", "İBRAHİM", "ibrahim ışık", "brahim iş"])("finds İBRAHİM IŞIK by %j", (q) => {
    expect(customerMatches({ name: "İBRAHİM IŞIK" }, q)).toBe(true);
    expect(customerMatches({ name: "ibrahim işık" }, q)).toBe(true);
    // the same name stored with the dots as combining marks
    expect(customerMatches({ name: "İBRAHİM IŞIK".normalize("NFD") }, q)).toBe(true);
  });
  it("still tells other letters apart", () => {
    expect(customerMatches({ name: "İBRAHİM IŞIK" }, "isik")).toBe(false);
    expect(customerMatches({ name: "İBRAHİM IŞIK" }, "ebrahim")).toBe(false);
  });
});
