// @vitest-environment jsdom
import { render } from "preact";
import { describe, expect, it } from "vitest";
import { ItemLine } from "./orders";

describe("order item line", () => {
  it.each([
    [{ product: "Elbise", size: "M", quantity: 2 }, "Elbise — M × 2", ["Elbise", "M", "2"]],
    [{ product: "Şal" }, "Şal × 1", ["Şal", "1"]],
    [{ product: "Şal", size: "", quantity: 0 }, "Şal × 1", ["Şal", "1"]],
  ])("%j", (item, want, isolated) => {
    const box = document.createElement("div");
    render(<ItemLine item={item} />, box);
    expect(box.textContent).toBe(want);
    // every shop value stands in an isolate of its own
    expect([...box.querySelectorAll("bdi")].map((b) => b.textContent)).toEqual(isolated);
  });
});
