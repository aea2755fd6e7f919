import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { SHOTS, useAiSetup } from "./ai-setup";

const s = useAiSetup();
const cells = (page: Page) =>
  page.locator("#usage tbody tr").evaluateAll((rows) => rows.map((r) => [...r.querySelectorAll("td")].map((td) => (td as HTMLElement).innerText)));

const paid = { profile_id: "p1", model: "gemini-3.1-flash-lite", name: "Ana hesap", calls: 1234, inp: 1000, cached: 250, outp: 5600, usd: 0.01234, try: 0.4319, avg_ms: 2340 };
const free = { profile_id: "p2", model: "gemini-2.5-flash-lite", name: "Ücretsiz anahtar", calls: 3, inp: 0, cached: 0, outp: 12, usd: 0, try: 0, avg_ms: 800 };
const gone = { profile_id: "old", model: "gemini-2.5-pro", name: "gemini-2.5-pro", calls: 1, inp: 200, cached: 0, outp: 10, usd: 0.002, try: 0.07, avg_ms: 1000 };

describe("usage page", () => {
  it("shows the selected period's rows with shares, amounts and times", async () => {
    s.fx.state.usage = { today: [paid, free], week: [paid, gone, free], month: [], usd_try: 35 };
    s.fx.state.logs = [
      { id: 2, level: "error", text: "Gemini hatası 429", ts: new Date(2026, 11, 16, 9, 30).getTime() },
      { id: 1, level: "info", text: "motor açıldı", ts: new Date(2026, 11, 16, 9, 0).getTime() },
    ];
    const { page, errors } = await s.open("usage", { wait: "#usage" });
    expect(await page.locator("#usage thead th").allTextContents()).toEqual([
      "Bağlantı", "Çağrı", "Girdi token", "Önbellekten", "Çıktı token", "Tahmini tutar", "Ort. yanıt süresi",
    ]);
    expect(await page.locator(".main .notice").count()).toBe(0);
    expect(await page.locator("#usage-tabs button.on").innerText()).toBe("Bugün");
    expect(await cells(page)).toEqual([
      ["Ana hesap\ngemini-3.1-flash-lite", "1.234", "1.000", "%25", "5.600", "$0,0123\n≈ 0,43 ₺", "2,3 sn"],
      ["Ücretsiz anahtar\ngemini-2.5-flash-lite", "3", "0", "—", "12", "—", "0,8 sn"],
    ]);

    await page.click('#usage-tabs [data-period="week"]');
    await expect.poll(() => page.locator("#usage tbody tr").count()).toBe(3);
    expect((await cells(page))[1][0]).toBe("gemini-2.5-pro\ngemini-2.5-pro");
    expect(await page.locator("#usage-tabs button.on").innerText()).toBe("Son 7 gün");
    await page.click("#usage-log summary");
    await page.screenshot({ path: resolve(SHOTS, "usage-page.png"), fullPage: true });

    await page.click('#usage-tabs [data-period="month"]');
    await expect.poll(() => cells(page)).toEqual([["Bu aralıkta kullanım yok."]]);
    expect(await page.getAttribute("#usage tbody td", "colspan")).toBe("7");

    const lines = page.locator("#usage-log .log-box > div");
    expect(await lines.count()).toBe(2);
    expect(await lines.nth(0).innerText()).toMatch(/^16\.12\.2026 09:30:00 \[error\] Gemini hatası 429$/);
    expect(await lines.nth(0).getAttribute("class")).toBe("err");
    expect(await lines.nth(1).getAttribute("class")).toBeNull();
    // the figures are those of the opening: no reload on tab changes
    expect(s.called("usage:summary").length).toBe(1);
    expect(s.called("log:recent").length).toBe(1);
    expect(errors).toEqual([]);
  });

  it("asks for the rate when none is set and shows nothing until the summary arrives", async () => {
    s.fx.state.usage = { today: [], week: [], month: [], usd_try: 0 };
    const { page } = await s.open("usage", { wait: "#usage" });
    expect(await page.locator(".main .notice.info").innerText()).toBe("TL tahmini için Yapay Zekâ ekranında dolar kurunu girin.");
    expect(await cells(page)).toEqual([["Bu aralıkta kullanım yok."]]);
    await page.close();

    s.fx.channels["usage:summary"] = () => {
      throw new Error("motor hazır değil");
    };
    const failed = await s.open("usage", { wait: ".main" });
    await expect.poll(() => s.called("usage:summary").length === 2 && s.engine.pending === 0).toBe(true);
    expect(await failed.page.locator(".main").innerText()).toBe("");
  });
});
