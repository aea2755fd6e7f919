import { describe, expect, it } from "vitest";
import { installDropGuard } from "./dropguard";

// An element that is, or is not, inside a drop zone.
class DropGuardElement extends EventTarget {
  constructor(private readonly zone: boolean) {
    super();
  }
  closest(selector: string) {
    return this.zone && selector === "[data-drop-zone]" ? this : null;
  }
}

describe("drops onto the page", () => {
  it.each([
    ["dragenter", false, true],
    ["dragover", false, true],
    ["drop", false, true],
    ["dragover", true, false],
    ["drop", true, false],
  ])("%s outside a drop zone (zone=%s) is cancelled: %s", (type, zone, cancelled) => {
    const el = new DropGuardElement(zone);
    installDropGuard(el);
    const e = new Event(type, { cancelable: true, bubbles: true });
    el.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(cancelled);
  });

  it("says no drop is possible outside a drop zone", () => {
    const el = new DropGuardElement(false);
    installDropGuard(el);
    const e = Object.assign(new Event("dragover", { cancelable: true }), { dataTransfer: { dropEffect: "copy" } });
    el.dispatchEvent(e);
    expect(e.dataTransfer.dropEffect).toBe("none");
  });
});
