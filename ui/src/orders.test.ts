import { describe, expect, it } from "vitest";
import { itemLine } from "./orders";

describe("order item line", () => {
  it.each([
    [{ product: "Elbise", size: "M", quantity: 2 }, "Elbise — M × 2"],
    [{ product: "Şal" }, "Şal × 1"],
    [{ product: "Şal", size: "", quantity: 0 }, "Şal × 1"],
  ])("%j", (item, want) => {
    expect(itemLine(item)).toBe(want);
  });
});
