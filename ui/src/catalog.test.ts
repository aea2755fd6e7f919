import { describe, expect, it } from "vitest";
import { bulkFields, groupProducts, knownCategories, needsDescription, outOfStock, priceLine, shownErrors, visionOffered } from "./catalog";

const list = [
  { id: 3, category: "", name: "Hediye kartı" },
  { id: 1, category: "Nevresim", name: "Papatya", price: "950 TL", sizes: "Tek 950; Çift 1.250", description: "Pamuk" },
  { id: 2, category: "Nevresim", name: "Lacivert", price: "1.000 TL", sizes: "", description: "Saten" },
  { id: 4, category: "Sneaker", name: "Beyaz" },
  { id: 5, name: "Kupon" },
];

describe("catalogue grouping", () => {
  it("groups by category in order of first appearance, the uncategorised together", () => {
    expect(groupProducts(list).map((g) => [g.category, g.items.map((p) => p.id)])).toEqual([
      ["", [3, 5]],
      ["Nevresim", [1, 2]],
      ["Sneaker", [4]],
    ]);
    expect(knownCategories(list)).toEqual(["Nevresim", "Sneaker"]);
  });
});

describe("bulk upload fields", () => {
  it.each([
    ["Nevresim", { price: "950 TL", sizes: "Tek 950; Çift 1.250", description: "Pamuk" }],
    ["nevresim", {}],
    ["Nevresim ", {}],
    ["Elbise", {}],
  ])("%j", (category, want) => {
    expect(bulkFields(list, category)).toEqual(want);
  });
});

describe("import errors shown", () => {
  const errs = (n: number) => Array.from({ length: n }, (_, i) => `${i + 2}. satır: ürün adı boş, atlandı`);
  it.each([
    [0, 0, 0],
    [10, 10, 0],
    [11, 10, 1],
    [12, 10, 2],
  ])("%i errors: %i shown, %i more", (n, shown, more) => {
    const r = shownErrors(errs(n));
    expect(r.shown).toEqual(errs(n).slice(0, shown));
    expect(r.more).toBe(more);
  });
  it("reads a missing list as none", () => {
    expect(shownErrors(null)).toEqual({ shown: [], more: 0 });
  });
});

describe("AI description offer", () => {
  const settings = (caps: unknown, active = "p1") => ({
    ai: { active_profile: active, profiles: [{ id: "p0", caps: { vision: true } }, { id: "p1", caps }] },
  });
  it.each([
    [settings({ vision: true }), true],
    [settings({ vision: false }), false],
    [settings(undefined), false],
    [settings({ vision: true }, "gone"), false],
    [settings({ vision: true }, ""), false],
    [{}, false],
  ])("%j -> %s", (s, want) => {
    expect(visionOffered(s)).toBe(want);
  });
});

describe("product row values", () => {
  it.each([
    [{ out_of_stock: 1 }, true],
    [{ out_of_stock: true }, true],
    [{ out_of_stock: 0 }, false],
    [{ out_of_stock: false }, false],
    [{}, false],
  ])("out of stock %j", (p, want) => expect(outOfStock(p)).toBe(want));

  it("joins the non-empty price and options", () => {
    expect(priceLine({ price: "950 TL", sizes: "Çift 1.250 TL" })).toBe("950 TL · Çift 1.250 TL");
    expect(priceLine({ price: "", sizes: "Çift 1.250 TL" })).toBe("Çift 1.250 TL");
    expect(priceLine({})).toBe("");
  });

  it("asks for a description only with a picture and none written", () => {
    const img = [{ id: 1, file: "a.jpg" }];
    expect(needsDescription({ visual_notes: "", images: img })).toBe(true);
    expect(needsDescription({ visual_notes: "mavi", images: img })).toBe(false);
    expect(needsDescription({ visual_notes: "", images: [] })).toBe(false);
  });
});
