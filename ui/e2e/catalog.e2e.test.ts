import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import { catalogShop, writePictures } from "../../tests/ui/catalog-fixtures.mjs";
import { pageEnv } from "./agent-pages";

const env = pageEnv(catalogShop, writePictures);
const open = () => env.open("catalog", ".product-group");
const groups = (page: Page) => page.locator(".product-group");
const row = (page: Page, id: number) => page.locator(`.product[data-id="${id}"]`);
const editor = (page: Page) => page.locator("#product-editor");

describe("catalogue page", () => {
  it("groups the products, shows their pictures, the price list and the AI buttons", async () => {
    const { page, errors } = await open();
    expect(await groups(page).locator("h2").allInnerTexts()).toEqual(["Diğer (2)", "Nevresim Takımı (2)", "Spor Ayakkabı (3)"]);
    expect(await groups(page).locator(".fill-ai").count()).toBe(3);
    const sneaker = await row(page, 1).locator(".grow").innerText();
    expect(sneaker.split("\n")).toEqual(["Beyaz Deri Sneaker #1", "1.450 TL · 38–44 numara", "beyaz tabanlı, yanları kırmızı şeritli deri spor ayakkabı"]);
    expect(await row(page, 2).locator(".pill.bad").innerText()).toBe("Tükendi");
    expect(await row(page, 2).locator("input[type=checkbox]").isChecked()).toBe(true);
    expect(await row(page, 3).locator(".grow > div").nth(1).innerText()).toBe("Tek kişilik 950 TL; Çift kişilik 1.250 TL");
    // pictures come from the engine's media address with the token; none gives an empty frame
    expect(await row(page, 1).locator("img").getAttribute("src")).toBe(`${env.engine.base}/m/1765800000000-a1b2c3d4.png?token=tk`);
    expect(await row(page, 6).locator(".thumb img").count()).toBe(0);
    expect(await page.locator("#price-list img").count()).toBe(1);
    await env.shot(page, "catalog");
    expect(errors).toEqual([]);
  });

  it.each([
    ["a model without vision", (s: any) => (s.ai.profiles[0].caps.vision = false)],
    ["no caps at all", (s: any) => delete s.ai.profiles[0].caps],
    ["no active connection", (s: any) => (s.ai.active_profile = "")],
  ])("offers no AI description with %s", async (_name, change) => {
    change(env.fx.state.settings);
    const { page } = await open();
    expect(await page.locator(".fill-ai").count()).toBe(0);
    await row(page, 2).getByText("Düzenle").click();
    await editor(page).waitFor();
    expect(await page.locator("#pe-describe").count()).toBe(0);
  });

  it("reports an import: 10 of 12 errors and the count of the rest, only the counts that are not 0", async () => {
    const { page } = await open();
    const errs = Array.from({ length: 12 }, (_, i) => `${i + 2}. satır: ürün adı boş, atlandı`);
    env.fx.state.importAnswer = { added: 3, updated: 5, skipped: 12, images: 2, errors: errs };
    await page.click("#excel-import");
    await page.waitForSelector("#import-result .notice");
    expect(await page.getAttribute("#import-result .notice", "class")).toBe("notice warn");
    expect(await page.locator("#import-summary").innerText()).toBe("Eklenen: 3 · Güncellenen: 5 · Görsel: 2 · Atlanan: 12");
    expect(await page.locator("#import-summary b").innerText()).toBe("3");
    expect(await page.locator(".import-errors li").allInnerTexts()).toEqual([...errs.slice(0, 10), "… +2"]);
    expect(env.called("products:list").length).toBe(1);

    // a cancelled dialog changes nothing
    env.fx.state.importAnswer = null;
    await page.click("#excel-import");
    await expect.poll(() => env.called("products:importExcel").length).toBe(2);
    await env.quiet();
    expect(env.called("products:list").length).toBe(1);
    expect(await page.locator(".import-errors li").count()).toBe(11);

    env.fx.state.importAnswer = { added: 1, updated: 0, skipped: 0, images: 0, errors: [] };
    await page.click("#excel-import");
    await page.waitForSelector("#import-result .notice.info");
    expect(await page.locator("#import-summary").innerText()).toBe("Eklenen: 1 · Güncellenen: 0");
    expect(await page.locator(".import-errors").count()).toBe(0);

    await page.click("#excel-export");
    await expect.poll(() => env.called("products:exportTemplate")).toEqual([[]]);
    await env.quiet();
    expect(await page.locator(".notice.bad").count()).toBe(0);
  });

  it("copies price, options and description from the first product of exactly that category", async () => {
    const { page } = await open();
    expect(await page.isDisabled("#bulk-go")).toBe(true);
    env.fx.state.picked = ["1765800000006-a7b8c9d0.png"];
    await page.fill("#bulk-category", "Spor Ayakkabı");
    await page.click("#bulk-go");
    await page.waitForFunction(() => document.querySelectorAll(".product-group")[2]?.querySelectorAll(".product").length === 4);
    await page.fill("#bulk-category", "spor ayakkabı");
    await page.click("#bulk-go");
    await expect.poll(() => env.called("products:bulkImport").length).toBe(2);
    await env.quiet();
    await page.fill("#bulk-category", "Spor Ayakkabı ");
    await page.click("#bulk-go");
    await expect.poll(() => env.called("products:bulkImport")).toEqual([
      ["Spor Ayakkabı", { price: "1.450 TL", sizes: "38–44 numara", description: "Hakiki deri, kalın taban, 2 yıl garanti" }],
      ["spor ayakkabı", {}],
      ["Spor Ayakkabı ", {}],
    ]);
    const made = env.fx.state.products.find((p: any) => p.id === 100);
    expect([made.name, made.price]).toEqual(["1765800000006 a7b8c9d0", "1.450 TL"]);
  });

  it("keeps a new product open after its first save, with picture controls, and closes on the next", async () => {
    const { page } = await open();
    await page.click("#product-add");
    const ed = editor(page);
    expect(await ed.locator("h3").innerText()).toBe("Yeni ürün");
    expect(await page.inputValue("#pe-category")).toBe("Nevresim Takımı");
    expect(await ed.innerText()).toContain("Görsel eklemek için önce kaydedin.");
    expect(await page.locator("#pe-delete").count()).toBe(0);
    expect(await page.locator("#pe-describe").count()).toBe(0);
    expect(await page.innerText("#pe-save")).toBe("Kaydet ve görsel ekle");

    await page.click("#pe-save");
    await ed.locator(".notice.bad").waitFor();
    expect(await ed.locator(".notice.bad").innerText()).toBe("Ürün adı gerekli");
    expect(env.called("products:save")).toEqual([]);

    await page.fill("#pe-name", "Gri Çizgili Nevresim");
    await page.fill("#pe-price", "990 TL");
    await page.click("#pe-save");
    await page.waitForFunction(() => document.querySelector("#product-editor h3")?.textContent === "Ürünü düzenle");
    expect(env.called("products:save")).toEqual([
      [{ category: "Nevresim Takımı", name: "Gri Çizgili Nevresim", price: "990 TL", sizes: "", description: "", visual_notes: "", out_of_stock: false, images: [] }],
    ]);
    expect(await page.innerText("#pe-save")).toBe("Kaydet");
    expect(await page.locator("#pe-delete").count()).toBe(1);
    // no picture yet: the AI button is there but off
    expect(await page.isDisabled("#pe-describe")).toBe(true);
    await page.waitForSelector('.product[data-id="100"]');

    env.fx.state.picked = ["1765800000003-d4e5f6a7.png", "1765800000002-c3d4e5f6.png"];
    await page.click("#pe-add-images");
    await page.waitForFunction(() => document.querySelectorAll("#pe-pictures .thumb img").length === 2);
    expect(env.called("products:addImages")).toEqual([[100]]);
    await page.locator("#pe-pictures .thumb-edit button").first().click();
    await page.waitForFunction(() => document.querySelectorAll("#pe-pictures .thumb img").length === 1);
    expect(env.called("products:removeImage")).toEqual([[500]]);
    await env.shot(page, "catalog-editor");
    await page.waitForFunction(() => !!document.querySelector('.product[data-id="100"] .thumb img'));

    await page.click("#pe-describe");
    await expect.poll(() => page.inputValue("#pe-visual")).toBe("ürün 100 için görsel tarif");
    await page.click("#pe-save");
    await page.waitForSelector("#product-editor", { state: "detached" });
    const last = env.called("products:save").at(-1)![0];
    expect([last.id, last.visual_notes, last.images.length]).toEqual([100, "ürün 100 için görsel tarif", 1]);
  });

  it("deletes a product only after the owner agrees", async () => {
    const { page } = await open();
    const asked: string[] = [];
    let answer = false;
    page.on("dialog", (d) => {
      asked.push(d.message());
      (answer ? d.accept() : d.dismiss()).catch(() => {});
    });
    await row(page, 5).getByText("Düzenle").click();
    await page.click("#pe-delete");
    await expect.poll(() => asked.length).toBe(1);
    await env.quiet();
    expect(env.called("products:delete")).toEqual([]);
    expect(await editor(page).count()).toBe(1);

    answer = true;
    await page.click("#pe-delete");
    await page.waitForSelector("#product-editor", { state: "detached" });
    expect(asked).toEqual(["Ürün silinsin mi?", "Ürün silinsin mi?"]);
    expect(env.called("products:delete")).toEqual([[5]]);
    expect(await row(page, 5).count()).toBe(0);
  });

  it("marks a row out of stock with the whole row saved", async () => {
    const { page } = await open();
    await row(page, 1).locator(".toggle").click();
    await page.waitForSelector('.product[data-id="1"] .pill.bad');
    const [sent] = env.called("products:save")[0];
    expect(sent).toMatchObject({ id: 1, name: "Beyaz Deri Sneaker", price: "1.450 TL", out_of_stock: true });
    expect(sent.images).toEqual([{ id: 11, file: "1765800000000-a1b2c3d4.png" }]);
  });

  it("fills the missing descriptions of a group one by one and stops at the first failure", async () => {
    env.fx.state.products.find((p: any) => p.id === 1).visual_notes = "";
    const { page } = await open();
    let n = 0;
    env.fx.state.describeText = (id: number) => {
      if (++n === 2) throw new Error("Seçili model görselleri anlamıyor");
      return `tarif ${id}`;
    };
    await groups(page).nth(2).locator(".fill-ai").click();
    await page.waitForSelector(".notice.bad");
    expect(await page.locator(".notice.bad").innerText()).toBe("Seçili model görselleri anlamıyor");
    // 7 is not asked after 2 failed; the description made for 1 shows
    await page.waitForFunction(() => document.querySelector('.product[data-id="1"] .grow')?.textContent?.includes("tarif 1"));
    expect(env.called("products:describe")).toEqual([[1], [2]]);

    env.fx.state.describeText = (id: number) => `tarif ${id}`;
    await groups(page).nth(1).locator(".fill-ai").click();
    await page.waitForFunction(() => document.querySelector('.product[data-id="4"] .grow')?.textContent?.includes("tarif 4"));
    expect(await page.locator(".notice.bad").count()).toBe(0);
    await groups(page).nth(0).locator(".fill-ai").click();
    await page.waitForFunction(() => document.querySelector('.product[data-id="5"] .grow')?.textContent?.includes("tarif 5"));
    // 3 has a description already, 6 has no picture
    expect(env.called("products:describe")).toEqual([[1], [2], [4], [5]]);
  });

  it("changes and removes the price-list picture; a cancelled dialog changes nothing", async () => {
    const { page } = await open();
    await page.locator("#price-list").getByText("Kaldır").click();
    await page.locator("#price-list").getByText("Görsel seç").waitFor();
    expect(env.called("assets:remove")).toEqual([["price_list"]]);
    await page.locator("#price-list").getByText("Görsel seç").click();
    await expect.poll(() => env.called("assets:set").length).toBe(1);
    await env.quiet();
    expect(await page.locator("#price-list img").count()).toBe(0);
    env.fx.state.picked = ["1765800000005-f6a7b8c9.png"];
    await page.locator("#price-list").getByText("Görsel seç").click();
    await page.waitForSelector("#price-list img");
    expect(env.called("assets:set")).toEqual([["price_list"], ["price_list"]]);
  });

  it("opens the first product with an empty category from the empty catalogue", async () => {
    env.fx.state.products = [];
    const { page } = await env.open("catalog", "#catalog-empty");
    expect(await page.locator("#catalog-empty .empty b").innerText()).toBe("Henüz ürün yok");
    await page.locator("#catalog-empty").getByText("İlk ürünü ekle").click();
    expect(await page.inputValue("#pe-category")).toBe("");
    await page.locator("#pe-close").click();
    expect(await editor(page).count()).toBe(0);
  });
});
