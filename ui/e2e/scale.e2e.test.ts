import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import * as S from "../../tests/ui/scale-fixtures.mjs";
import { useShop } from "./harness";

// 2,000 customers (four times the conversation list's 500), 500 products, 400 orders and a chat
// of 800 messages: enough to tell a page that renders everything from one that does not.
const SIZE = { customers: 2000, products: 500, orders: 400, bigChat: 800 };
const env = useShop(() => S.scaleShop(SIZE), { media: (dir) => S.writeScaleMedia(dir, SIZE.products) });
let engine: any;
let fx: any;
beforeEach(() => {
  engine = env.engine;
  fx = env.fx;
});

// what a page may draw of a long list at a time: a screenful and a margin, never the list
const BOUND = 300;
const called = (ch: string) => engine.calls.filter((c: any) => c.ch === ch);
const count = (page: Page, sel: string) => page.locator(sel).count();
const mediaRequests = () => engine.requests.filter((r: any) => r.path.startsWith("/m/")).length;
// the end of a list brought into view, as the owner scrolling down does
const toListEnd = (page: Page, sel: string) =>
  page.evaluate((s) => document.querySelector(s)?.scrollIntoView({ block: "end" }), sel);

describe("pages on a year of data", () => {
  it("render a page of rows and more as the owner scrolls, whatever the list's length", async () => {
    const { page, errors } = await env.newPage("customers");
    await page.waitForSelector("#customers tbody tr.clickable");
    expect(await page.locator("#customer-count").innerText()).toBe("2001 müşteri");
    const first = await count(page, "#customers tbody tr.clickable");
    expect(first).toBeGreaterThan(10);
    expect(first).toBeLessThanOrEqual(BOUND);
    await toListEnd(page, "#customers tr.list-more");
    await expect.poll(() => count(page, "#customers tbody tr.clickable")).toBeGreaterThan(first);
    expect(await count(page, "#customers tbody tr.clickable")).toBeLessThanOrEqual(BOUND);

    // the search waits for a pause in typing and starts again from one page
    await page.fill("#customer-search", "Ayşe");
    await expect.poll(() => page.locator("#customer-count").innerText()).toBe("167 müşteri");
    expect(await count(page, "#customers tbody tr.clickable")).toBeLessThanOrEqual(BOUND);
    await page.fill("#customer-search", "");
    await expect.poll(() => page.locator("#customer-count").innerText()).toBe("2001 müşteri");
    expect(await count(page, "#customers tbody tr.clickable")).toBeLessThanOrEqual(BOUND);

    await page.click('[data-page="orders"]');
    await page.waitForSelector("#orders tbody tr select");
    expect(await count(page, "#orders tbody tr select")).toBeLessThanOrEqual(BOUND);

    await page.click('[data-page="conv"]');
    await page.waitForSelector("#conv-list .conv-row");
    expect(await count(page, "#conv-list .conv-row")).toBeLessThanOrEqual(BOUND);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("loads the catalogue's thumbnails as they near the screen", async () => {
    const { page, errors } = await env.newPage("catalog");
    await page.waitForSelector(".product");
    expect(await count(page, ".product")).toBeLessThanOrEqual(BOUND);
    expect(await page.locator(".product .thumb img >> nth=0").getAttribute("loading")).toBe("lazy");
    await page.waitForFunction(() => (document.querySelector(".product .thumb img") as HTMLImageElement).complete);
    // a group's heading counts all its products, also those not drawn yet
    expect(await page.locator(".product-group h2 >> nth=0").innerText()).toContain("(42)");
    expect(mediaRequests()).toBeLessThan(BOUND);
    expect(errors).toEqual([]);
    await page.close();
  });

  it.each([
    ["orders", "orders:list", "Henüz sipariş yok"],
    ["customers", "customers:list", "Henüz müşteri yok"],
    ["conv", "conv:list", "Henüz konuşma yok"],
  ])("the %s page says it is loading, not that it is empty, until the list comes", async (id, ch, empty) => {
    const release = fx.hold(ch);
    const { page } = await env.newPage(id);
    await expect.poll(() => called(ch).length).toBeGreaterThan(0);
    await page.waitForSelector(`#${id}-loading`);
    expect(await page.locator(`#${id}-loading`).innerText()).toBe("Yükleniyor…");
    expect(await page.locator(".main").innerText()).not.toContain(empty);
    release();
    await page.waitForSelector(`#${id}-loading`, { state: "detached" });
    expect(await page.locator(".main").innerText()).not.toContain(empty);
    await page.close();
  });

  it("opens a chat older than the conversation list's 500 from the customers page", async () => {
    const { page, errors } = await env.newPage("customers");
    await page.waitForSelector("#customers tbody tr.clickable");
    await page.fill("#customer-search", "nazlı");
    await page.waitForFunction(() => document.querySelectorAll("#customers tbody tr.clickable").length === 1);
    await page.click("#customers tbody tr.clickable");
    await page.waitForSelector(".thread-name");
    expect(await page.locator(".thread-name").innerText()).toBe(S.OLD_NAME);
    expect(called("conv:list").map((c: any) => c.args)).toContainEqual([{ jid: fx.oldJid }]);
    // shown at the head of the list, selected
    expect(await page.locator(".conv-row.on").getAttribute("data-jid")).toBe(fx.oldJid);
    await page.waitForFunction(() => document.querySelectorAll("#conv-messages .bubble").length === 2);
    // its controls work as for any chat
    await page.click("#conv-pause-all");
    await page.waitForFunction(() => document.querySelector(".thread-state")?.textContent === "süresiz durduruldu");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("finds any chat by a search the engine answers", async () => {
    const { page } = await env.newPage("conv");
    await page.waitForSelector("#conv-list .conv-row");
    const before = called("conv:list").length;
    await page.locator("#conv-search").pressSequentially("Eskiçağ", { delay: 20 });
    await page.waitForSelector(`.conv-row[data-jid="${fx.oldJid}"]`);
    // asked when the typing paused, not once per letter
    const asked = called("conv:list").slice(before).map((c: any) => c.args);
    expect(asked.length).toBeLessThan("Eskiçağ".length);
    expect(asked.at(-1)).toEqual([{ q: "Eskiçağ" }]);
    await page.click(`.conv-row[data-jid="${fx.oldJid}"]`);
    await page.waitForSelector(".thread-name");
    expect(await page.locator(".thread-name").innerText()).toBe(S.OLD_NAME);
    // a number as written with "+" is asked as digits
    await page.fill("#conv-search", "+" + fx.oldJid.slice(0, 12));
    await expect.poll(() => called("conv:list").at(-1)?.args).toEqual([{ q: fx.oldJid.slice(0, 12) }]);
    await page.waitForSelector(`.conv-row[data-jid="${fx.oldJid}"]`);
    // the Turkish capitals as their small letters
    await page.fill("#conv-search", "NAZLI ESKİÇAĞ");
    await expect.poll(() => called("conv:list").at(-1)?.args).toEqual([{ q: "NAZLI ESKİÇAĞ" }]);
    await page.waitForSelector(`.conv-row[data-jid="${fx.oldJid}"]`);
    expect(await page.locator(".conv-row").count()).toBe(1);
    await page.close();
  });

  it("opens the longest chat with its newest messages and loads older ones on scrolling up", async () => {
    const { page, errors } = await env.newPage("conv");
    await page.waitForSelector(`.conv-row[data-jid="${S.BIG}"]`);
    await page.click(`.conv-row[data-jid="${S.BIG}"]`);
    await page.waitForFunction(() => document.querySelectorAll("#conv-messages .bubble").length === 200);
    const texts = () => page.locator("#conv-messages .bubble-text").allInnerTexts();
    expect((await texts()).at(-1)).toBe("Mesaj 800: Evet, stokta var.");
    expect((await texts())[0]).toMatch(/^Mesaj 601:/);

    // scrolled to the top: the 200 before come above, and the message read stays in view
    await page.evaluate(() => (document.querySelector("#conv-messages")!.scrollTop = 0));
    await page.waitForFunction(() => document.querySelectorAll("#conv-messages .bubble").length === 400);
    expect((await texts())[0]).toMatch(/^Mesaj 401:/);
    const last = called("conv:messages").at(-1).args;
    expect(last[0]).toBe(S.BIG);
    expect(last[1].limit).toBe(200);
    const kept = await page.evaluate(() => {
      const pane = document.querySelector("#conv-messages")!.getBoundingClientRect();
      const b = [...document.querySelectorAll("#conv-messages .bubble-text")].find((e) => e.textContent!.startsWith("Mesaj 601:"))!;
      const r = b.getBoundingClientRect();
      return r.top >= pane.top - 1 && r.top < pane.bottom;
    });
    expect(kept).toBe(true);

    // a new message reloads the newest window and keeps the older ones shown above it
    const big = fx.state.messages[S.BIG];
    big.push({ ...big.at(-1), id: 999999, wa_id: "new", text: "Mesaj 801: Yeni", ts: big.at(-1).ts + 1000 });
    engine.emit("message", { jid: S.BIG });
    await page.waitForFunction(() => document.querySelectorAll("#conv-messages .bubble").length === 401);
    expect((await texts())[0]).toMatch(/^Mesaj 401:/);
    expect((await texts()).at(-1)).toBe("Mesaj 801: Yeni");

    // every message, window by window
    for (const want of [601, 801]) {
      await page.evaluate(() => (document.querySelector("#conv-messages")!.scrollTop = 0));
      await page.waitForFunction((n) => document.querySelectorAll("#conv-messages .bubble").length === n, want);
    }
    expect((await texts())[0]).toMatch(/^Mesaj 1:/);
    expect(errors).toEqual([]);
    await page.close();
  });
});
