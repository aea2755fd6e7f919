import { beforeEach, describe, expect, it } from "vitest";
import { setLanguage } from "./i18n";
import { cachedText, tryText, usdText } from "./usage";

beforeEach(() => setLanguage("tr"));

describe("usage figures", () => {
  it.each([
    [{ inp: 1000, cached: 250 }, "%25"],
    [{ inp: 3, cached: 2 }, "%67"],
    [{ inp: 0, cached: 0 }, "—"],
    [{}, "—"],
  ])("cached share of %j", (row, want) => {
    expect(cachedText(row)).toBe(want);
  });

  it("keeps the percent sign first in every language", () => {
    setLanguage("en");
    expect(cachedText({ inp: 1000, cached: 250 })).toBe("%25");
  });

  it.each([
    [0.01234, "$0,0123"],
    [12.5, "$12,5000"],
    [0, "—"],
    [null, "—"],
  ])("amount %j", (usd, want) => {
    expect(usdText(usd)).toBe(want);
  });

  it.each([
    [0.4319, "≈ 0,43 ₺"],
    [null, ""],
    [undefined, ""],
  ])("lira %j", (v, want) => {
    expect(tryText(v)).toBe(want);
  });
});
