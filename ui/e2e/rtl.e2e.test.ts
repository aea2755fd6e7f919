import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import { calendarShop, weekAt } from "../../tests/ui/calendar-fixtures.mjs";
import { SHOTS, useShop } from "./harness";

// The shop in Arabic, with values that a right-to-left page turns around unless each stands
// apart: a phone with its plus, an amount with its currency, a Latin product with a quantity.
function arabicShop() {
  const fx = calendarShop();
  const s = fx.state;
  s.settings.locale = "ar";
  s.settings.ui_lang = "ar";
  s.customers = [
    { jid: "905321112233@s.whatsapp.net", name: "İBRAHİM IŞIK", phone: "905321112233", is_saved_contact: true, first_ts: Date.now() - 86400e3 * 9, last_ts: Date.now() - 3600e3, msg_count: 24, order_count: 1, appt_count: 1, address: "Moda Cad. 5, Kadıköy" },
    { jid: "966501234567@s.whatsapp.net", name: "أحمد علي", phone: "966501234567", is_saved_contact: false, first_ts: Date.now() - 86400e3 * 3, last_ts: Date.now() - 86400e3 * 2, msg_count: 3, order_count: 0, appt_count: 0, address: "الرياض، شارع الملك فهد 12" },
  ];
  s.orders = [
    { id: 7, created_at: Date.now() - 3600e3, customer_name: "أحمد علي", phone: "966501234567", items: [{ product: "Sneaker", size: "42", quantity: 2 }, { product: "حذاء رياضي", quantity: 3 }], total: "500 TL", address: "الرياض", payment: "Kapıda ödeme", status: "yeni" },
  ];
  s.appts = [
    { id: 1, jid: "905321112233@s.whatsapp.net", customer_name: "أحمد علي", phone: "905321112233", service_id: 1, service_name: "Saç kesimi", staff_id: 10, staff_name: "Elif", start_at: weekAt(1, 10), end_at: weekAt(1, 11), status: "onayli", source: "musteri", note: "", remind_sent: 0 },
  ];
  return fx;
}

const env = useShop(arabicShop);
let engine: any;
beforeEach(() => {
  engine = env.engine;
});
const quiet = () => expect.poll(() => engine.pending).toBe(0);

async function open(pageId: string, ready: string) {
  const { page, errors } = await env.newPage(pageId);
  await page.waitForSelector(ready);
  await quiet();
  expect(await page.getAttribute("html", "dir")).toBe("rtl");
  return { page, errors };
}

// The left edges on screen of the characters of an element's text, in text order.
const charLefts = (page: Page, sel: string) =>
  page.locator(sel).first().evaluate((el) => {
    const out: number[] = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      for (let i = 0; i < n.textContent!.length; i++) {
        const r = document.createRange();
        r.setStart(n, i);
        r.setEnd(n, i + 1);
        out.push(r.getBoundingClientRect().left);
      }
    }
    return out;
  });
const leftToRight = (xs: number[]) => xs.every((x, i) => i === 0 || x > xs[i - 1]);
const box = async (page: Page, sel: string) => (await page.locator(sel).first().boundingBox())!;

describe("shop data on right-to-left pages", () => {
  it("customers: a phone reads +90… from left to right; search folds the Turkish i letters", async () => {
    const { page, errors } = await open("customers", "#customers tbody tr");
    const phone = page.locator(".cu-phone").first();
    expect(await phone.innerText()).toBe("+905321112233");
    expect(leftToRight(await charLefts(page, ".cu-phone"))).toBe(true);
    await page.screenshot({ path: resolve(SHOTS, "customers-ar.png") });

    for (const q of ["ibrahim", "İbrahim", "IBRAHIM", "ıbrahım"]) {
      await page.fill("#customer-search", q);
      await expect.poll(() => page.locator("#customers .cu-name").allInnerTexts()).toEqual(["İBRAHİM IŞIK"]);
    }
    expect(errors).toEqual([]);
  });

  it("orders: the total keeps its currency after the amount, the quantity follows the product", async () => {
    const { page, errors } = await open("orders", "#orders .item");
    expect(await page.locator(".or-total").innerText()).toBe("500 TL");
    expect(leftToRight(await charLefts(page, ".or-total"))).toBe(true);
    expect(leftToRight(await charLefts(page, ".or-phone"))).toBe(true);
    // read from the right: product, size, then quantity, whatever script the product is in
    for (const item of [0, 1]) {
      const line = `#orders .item >> nth=${item}`;
      const product = await box(page, `${line} >> .it-product`);
      const qty = await box(page, `${line} >> .it-qty`);
      expect(product.x).toBeGreaterThan(qty.x + qty.width);
    }
    const size = await box(page, "#orders .item >> nth=0 >> .it-size");
    const product = await box(page, "#orders .item >> nth=0 >> .it-product");
    expect(product.x).toBeGreaterThan(size.x);
    await page.screenshot({ path: resolve(SHOTS, "orders-ar.png") });
    expect(errors).toEqual([]);
  });

  it("calendar: the week grid keeps hours and days left to right; the list's phone reads +90…", async () => {
    const { page, errors } = await open("calendar", "#week-grid .wk-appt");
    const hours = await box(page, "#week-grid .wk-hours");
    const days = await page.locator("#week-grid .wk-head").evaluateAll((els) => els.map((e) => e.getBoundingClientRect().left));
    expect(days).toHaveLength(7);
    expect(hours.x).toBeLessThan(days[0]);
    expect(leftToRight(days)).toBe(true);
    // the file type on the export button reads ".ics", not "ics."
    const ics = (await page.locator("#ics").innerText()).replace(/[\u2066-\u2069]/g, "");
    expect(ics).toContain("(.ics)");
    const xs = await charLefts(page, "#ics");
    const text = await page.locator("#ics").evaluate((el) => el.textContent!);
    expect(xs[text.indexOf(".")]).toBeLessThan(xs[text.indexOf("i")]);
    await page.screenshot({ path: resolve(SHOTS, "calendar-ar.png") });

    await page.click("#view-tabs button >> nth=1");
    await page.waitForSelector("#week-list .wl-phone");
    expect(leftToRight(await charLefts(page, "#week-list .wl-phone"))).toBe(true);
    await page.screenshot({ path: resolve(SHOTS, "calendar-list-ar.png") });
    expect(errors).toEqual([]);
  });
});
