import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import { trainShop } from "../../tests/ui/train-fixtures.mjs";
import { pageEnv } from "./agent-pages";

const env = pageEnv(trainShop);
const open = () => env.open("train", "#knowledge tbody tr");
const entries = (page: Page) => page.locator("#knowledge tbody tr");
const label = (page: Page, id: string) => page.locator(`label.f:has(#${id}) > span`).first().innerText();

describe("training page", () => {
  it("saves the business card whole, shows Kaydedildi until the next edit", async () => {
    const { page, errors } = await open();
    expect(await page.inputValue("#biz-name")).toBe("Deniz Butik");
    expect(await page.inputValue("#biz-tone")).toBe("samimi");
    expect(await page.locator("#hide-ai input").isChecked()).toBe(false);
    expect(await page.locator("#ai-disclosure").count()).toBe(0);
    expect(await entries(page).locator("td:first-child").allInnerTexts()).toEqual(["Bilgi", "Bilgi", "Kural", "Sık soru"]);
    expect(await entries(page).nth(1).locator("td").nth(1).innerText()).toBe("Kargo süresi\nSiparişler 1-3 iş günü içinde kargoya verilir.\n500 TL üzeri kargo ücretsiz.");
    expect(await entries(page).nth(0).locator("td b").count()).toBe(0);
    await env.shot(page, "train");

    await page.selectOption("#biz-tone", "profesyonel");
    await page.locator("#hide-ai input").check();
    await page.click("#biz-save");
    await page.waitForSelector("#business .pill.ok");
    expect(await page.locator("#business .pill.ok").innerText()).toBe("Kaydedildi");
    const [patch] = env.called("settings:set").at(-1)!;
    expect(patch).toEqual({ business: { ...env.fx.state.settings.business, tone: "profesyonel", hide_ai: true } });
    expect(Object.keys(patch)).toEqual(["business"]);
    // the root reloads the settings after the save
    await expect.poll(() => env.called("settings:get").length).toBe(1);

    await page.fill("#biz-about", "Yalnız ev tekstili.");
    expect(await page.locator("#business .pill.ok").count()).toBe(0);

    // a failing save shows the engine's sentence and keeps the edits
    env.fx.state.failures["settings:set"] = { count: 1, error: "ayarlar yazılamadı" };
    await page.click("#biz-save");
    await page.waitForSelector(".notice.bad");
    expect(await page.locator(".notice.bad").innerText()).toBe("ayarlar yazılamadı");
    expect(await page.inputValue("#biz-about")).toBe("Yalnız ev tekstili.");
    expect(await page.locator("#business .pill.ok").count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it("offers no hide-AI choice outside Turkish and saves the stored value unchanged", async () => {
    Object.assign(env.fx.state.settings, { locale: "en", ui_lang: "en" });
    env.fx.state.settings.business.hide_ai = true;
    const { page } = await open();
    expect(await page.locator("#hide-ai").count()).toBe(0);
    expect(await page.locator("#ai-disclosure").innerText()).not.toBe("");
    await page.fill("#biz-persona", "Ellie");
    await page.click("#biz-save");
    await page.waitForSelector("#business .pill.ok");
    const [patch] = env.called("settings:set").find((a) => a[0]?.business)!;
    expect([patch.business.hide_ai, patch.business.persona_name]).toEqual([true, "Ellie"]);
  });

  it("enables Ekle by kind, keeps the kind after adding and clears the texts", async () => {
    const { page } = await open();
    const add = () => page.isDisabled("#k-add");
    expect(await page.getAttribute('.tabs [data-kind="bilgi"]', "class")).toBe("on");
    expect(await add()).toBe(true);
    await page.fill("#k-content", "Kargo 2 iş günü");
    expect(await add()).toBe(false);

    await page.click('.tabs [data-kind="sss"]');
    expect([await label(page, "k-title"), await label(page, "k-content")]).toEqual(["Soru", "Cevap"]);
    expect(await page.innerText("#kind-hint")).toBe("Müşterilerin sık sorduğu soru ve cevabı");
    expect(await page.inputValue("#k-content")).toBe("Kargo 2 iş günü");
    expect(await add()).toBe(true);
    await page.fill("#k-title", "Kargo kaç gün?");
    expect(await add()).toBe(false);
    await page.fill("#k-title", "");

    await page.click('.tabs [data-kind="bilgi"]');
    expect([await label(page, "k-title"), await label(page, "k-content")]).toEqual(["Başlık (isteğe bağlı)", "İçerik"]);
    expect(await add()).toBe(false);

    await page.click('.tabs [data-kind="kural"]');
    await page.click("#k-add");
    await page.waitForFunction(() => document.querySelectorAll("#knowledge tbody tr").length === 5);
    expect(env.called("knowledge:save")).toEqual([[{ kind: "kural", title: "", content: "Kargo 2 iş günü" }]]);
    expect([await page.inputValue("#k-title"), await page.inputValue("#k-content")]).toEqual(["", ""]);
    expect(await page.getAttribute('.tabs [data-kind="kural"]', "class")).toBe("on");
  });

  it("switches an entry off and on, deletes at once, and shows the empty table", async () => {
    const { page } = await open();
    const asked: string[] = [];
    page.on("dialog", (d) => {
      asked.push(d.message());
      d.dismiss().catch(() => {});
    });
    const sss = entries(page).nth(3);
    expect(await sss.getByRole("button").first().innerText()).toBe("Aktif yap");
    await sss.getByText("Aktif yap").click();
    await page.waitForFunction(() => document.querySelectorAll("#knowledge tbody tr")[3]?.textContent?.includes("Pasif yap"));
    expect(env.called("knowledge:save")).toEqual([[{ ...env.fx.state.knowledge.find((k: any) => k.id === 3), active: true }]]);

    env.fx.state.knowledge = env.fx.state.knowledge.filter((k: any) => k.id === 4);
    await entries(page).nth(0).getByText("Sil").click();
    await page.waitForFunction(() => document.querySelector("#knowledge td.muted")?.textContent === "Henüz bir şey eklenmedi.");
    expect(env.called("knowledge:delete")).toEqual([[4]]);
    expect(asked).toEqual([]);

    await page.click(".page-head button");
    expect(await page.getAttribute('[data-page="test"]', "aria-current")).toBe("page");
  });
});
