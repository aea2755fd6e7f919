import { describe, expect, it } from "vitest";
import { customerMatches } from "./customers";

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
});
