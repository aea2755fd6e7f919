import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { SHOTS, useAiSetup } from "./ai-setup";

const s = useAiSetup();
const pane = (i: number) => `.tc-pane >> nth=${i}`;
const inPane = (i: number, sel: string) => `${pane(i)} >> ${sel}`;
// each entry of a pane as "kind: text", the kind being in, out, sys or meta
const bubbles = (page: Page, i: number) =>
  page
    .locator(pane(i))
    .locator(".tc-msg, .tc-meta")
    .evaluateAll((els) => els.map((e) => (e.classList.contains("tc-meta") ? "meta" : e.classList[1]) + ": " + (e as HTMLElement).innerText));

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe("test chat page", () => {
  it("runs two panes at once and keeps a failure in its own pane", async () => {
    const slow = deferred<any>();
    s.fx.state.testSend = (args: any[]) => {
      if (args[1] === "p1") return slow.promise;
      throw new Error("Gemini hatası 429: Resource has been exhausted");
    };
    const { page, errors } = await s.open("test");
    expect(await page.locator(".tc-pane").count()).toBe(1);
    expect(await page.locator(".tc-chip").count()).toBe(5);
    // the compare choice offers only the connections not shown yet
    expect(await page.locator("#tc-compare option").allInnerTexts()).toEqual([
      "+ Yan yana karşılaştır…",
      "Ücretsiz anahtar (gemini-2.5-flash-lite)",
      "Eski anahtar (gemini-3.8-flash)",
    ]);
    await page.selectOption("#tc-compare", "p2");
    await page.waitForSelector(pane(1));
    expect(await page.locator("#tc-compare").count()).toBe(0);
    expect(await page.locator(inPane(1, ".tc-chip")).count()).toBe(0);
    expect(await page.locator(".tc-choice").evaluateAll((els) => els.map((e) => (e as HTMLSelectElement).value))).toEqual(["p1", "p2"]);

    expect(await page.locator("#tc-send").isDisabled()).toBe(true);
    await page.fill("#tc-text", "   ");
    expect(await page.locator("#tc-send").isDisabled()).toBe(true);
    await page.fill("#tc-text", "Keten elbise kaç TL?");
    await page.press("#tc-text", "Enter");
    await page.waitForSelector(inPane(1, ".tc-msg.sys"));
    // the failing pane has its answer while the other still types
    expect(await bubbles(page, 1)).toEqual(["in: Keten elbise kaç TL?", "sys: ⚠️ Gemini hatası 429: Resource has been exhausted"]);
    expect(await page.locator(inPane(0, ".tc-typing")).count()).toBe(1);
    expect(await page.getAttribute(inPane(0, ".tc-typing"), "aria-label")).toBe("yazıyor…");
    expect(await page.inputValue("#tc-text")).toBe("");
    await page.fill("#tc-text", "bir daha");
    expect(await page.locator("#tc-send").isDisabled()).toBe(true);

    const sends = s.called("test:send").map((c: any) => c.args);
    expect(sends.map((a: any[]) => a[1])).toEqual(["p1", "p2"]);
    expect(sends[0][0]).toMatch(/^s\d+$/);
    expect(sends[1][0]).toBe(sends[0][0]);
    expect(sends[0].slice(2)).toEqual(["Keten elbise kaç TL?", null, null]);

    slow.resolve({
      events: [
        { type: "text", text: "Keten elbise 750 TL." },
        { type: "image", file: "urun 1.jpg", text: "Keten elbise" },
        { type: "handover", text: "indirim istiyor" },
        { type: "order", order: { items: [{ product: "Keten elbise", quantity: 1 }] } },
        { type: "bilinmeyen", text: "gizli" },
      ],
      usage: { input: 1200, output: 80, cached: 0 },
      ms: 2345,
      tools: ["urun_ara", "siparis_kaydet"],
    });
    await page.waitForSelector(inPane(0, ".tc-meta"));
    expect(await bubbles(page, 0)).toEqual([
      "in: Keten elbise kaç TL?",
      "out: Keten elbise 750 TL.",
      "out: Keten elbise",
      "sys: 🙋 İnsana devredildi: indirim istiyor",
      'sys: 🛒 Sipariş kaydedilecekti:\n{\n "items": [\n  {\n   "product": "Keten elbise",\n   "quantity": 1\n  }\n ]\n}',
      "meta: 2,3 sn · 1.280 token · urun_ara, siparis_kaydet",
    ]);
    const src = await page.getAttribute(inPane(0, "img.tc-img"), "src");
    expect(src).toBe(`${s.engine.base}/m/urun%201.jpg?token=tk`);
    expect(await page.locator("#tc-send").isDisabled()).toBe(false);
    await page.screenshot({ path: resolve(SHOTS, "testchat.png"), fullPage: true });

    // each pane keeps its connection's items; closing the first makes the second the first
    await page.click(inPane(0, ".tc-close"));
    await expect.poll(() => page.locator(".tc-pane").count()).toBe(1);
    expect(await page.locator(inPane(0, ".tc-head b")).innerText()).toBe("Ücretsiz anahtar");
    expect(await page.locator(inPane(0, ".tc-msg")).count()).toBe(2);
    await page.selectOption("#tc-compare", "p1");
    await page.waitForSelector(inPane(1, ".tc-meta"));

    // a new chat forgets the sandbox and starts another one
    await page.click("#tc-reset");
    await page.waitForSelector(inPane(0, ".empty"));
    expect(s.called("test:reset").map((c: any) => c.args)).toEqual([[sends[0][0]]]);
    expect(await page.locator(inPane(1, ".empty")).count()).toBe(1);
    expect(await page.locator(inPane(0, ".tc-chip")).count()).toBe(5);
    expect(errors).toEqual([]);
  });

  it("sends a recording alone, and a cancelled picture dialog clears the picture", async () => {
    const { page } = await s.open("test");
    // a chip fills the box without sending
    await page.click(".tc-chip >> nth=1");
    expect(await page.inputValue("#tc-text")).toBe("Hangi ürünleriniz var?");
    expect(await page.evaluate(() => document.activeElement?.id)).toBe("tc-text");
    expect(s.called("test:send")).toEqual([]);
    await page.fill("#tc-text", "");

    s.fx.state.pickAnswer = "/home/deniz/Resimler/elbise.jpg";
    await page.click("#tc-image");
    await page.waitForSelector('#tc-image [data-icon="check"]');
    expect(await page.getAttribute("#tc-image", "class")).toBe("btn");
    s.fx.state.pickAnswer = null;
    await page.click("#tc-image");
    await page.waitForSelector('#tc-image [data-icon="image"]');
    expect(await page.getAttribute("#tc-image", "class")).toBe("btn ghost");
    expect(await page.locator("#tc-send").isDisabled()).toBe(true);

    s.fx.state.pickAnswer = "C:\\Kayitlar\\ses kaydi.ogg";
    await page.click("#tc-audio");
    await page.waitForSelector('#tc-audio [data-icon="check"]');
    expect(s.fx.state.picks).toEqual(["image", "image", "audio"]);
    s.fx.state.testSend = () => ({ events: [], usage: { input: 10, output: 0 }, ms: 400, tools: [] });
    await page.click("#tc-send");
    await page.waitForSelector(".tc-meta");
    expect(s.called("test:send")[0].args.slice(1)).toEqual(["p1", "", null, "C:\\Kayitlar\\ses kaydi.ogg"]);
    expect(await bubbles(page, 0)).toEqual(["in: 🎤 Sesli mesaj ", "meta: 0,4 sn · 10 token"]);
    expect(await page.locator('#tc-audio [data-icon="mic"]').count()).toBe(1);
  });

  it("shows a picture or voice dialog that cannot open, and a failed reset, without a page error", async () => {
    const { page, errors } = await s.open("test");
    const noDialogs = "bu çalışma kipinde dosya penceresi yok";
    s.fx.channels["dialog:pickFile"] = () => {
      throw new Error(noDialogs);
    };
    for (const button of ["#tc-image", "#tc-audio"]) {
      await page.click(button);
      await expect.poll(() => page.locator("#tc-error").textContent()).toBe(noDialogs);
    }
    expect(await page.locator('#tc-image [data-icon="image"], #tc-audio [data-icon="mic"]').count()).toBe(2);

    s.fx.channels["test:reset"] = () => {
      throw new Error("kum havuzu silinemedi");
    };
    await page.click("#tc-reset");
    await expect.poll(() => page.locator("#tc-error").textContent()).toBe("kum havuzu silinemedi");
    // the next successful action clears the error
    s.fx.channels["test:reset"] = () => null;
    await page.click("#tc-reset");
    await expect.poll(() => page.locator("#tc-error").count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it("asks for a connection first when there is none, and offers no compare with one", async () => {
    s.fx.state.settings.ai.profiles = [];
    s.fx.state.settings.ai.chain = [];
    const { page } = await s.open("test");
    expect(await page.locator(".main .notice.warn").innerText()).toBe("Önce Yapay Zekâ ekranından bir bağlantı ekleyin.");
    expect(await page.locator(".tc-pane, #tc-text").count()).toBe(0);
    await page.close();

    s.fx.state.settings.ai.profiles = [{ id: "solo", type: "gemini", name: "Tek", model: "gemini-3.1-flash-lite" }];
    const again = await s.open("test");
    expect(await again.page.locator(".tc-pane").count()).toBe(1);
    expect(await again.page.locator("#tc-compare").count()).toBe(0);
    expect(await again.page.locator(".tc-head b").innerText()).toBe("Tek");
  });
});
