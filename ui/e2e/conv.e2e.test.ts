import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import * as F from "../../tests/ui/conv-fixtures.mjs";
import { SHOTS, useShop } from "./harness";

const env = useShop(F.convShop, {
  media: (dir) => F.writeMedia(dir),
  ready: (fx: any, engine: any) => {
    fx.state.emit = (ev: string, p: unknown) => engine.emit(ev, p);
  },
});
let engine: any;
let fx: any;
beforeEach(() => {
  engine = env.engine;
  fx = env.fx;
});

const called = (ch: string) => engine.calls.filter((c: any) => c.ch === ch);
// a chat opens with its newest messages
const WIN = { limit: 200 };
const args = (ch: string) => called(ch).map((c: any) => c.args);
// No call open and none started for a few polls: the page has done what it was going to do.
async function quiet() {
  let seen = -1;
  let still = 0;
  await expect
    .poll(() => {
      const n = engine.requests.length;
      still = engine.pending === 0 && n === seen ? still + 1 : 0;
      seen = n;
      return still >= 3;
    })
    .toBe(true);
}

// Opens the interface on the conversations page (optionally with a hand-off already stored).
async function openConv(handoff?: string) {
  const { page, errors, outside } = await env.newPage("conv", async (p) => {
    // stored ahead of the storage reset of the first load, so it survives only that load
    if (handoff)
      await p.addInitScript((h: string) => {
        if (!sessionStorage.getItem("kvt-test")) sessionStorage.setItem("kvt-open-conv", h);
      }, handoff);
  });
  const g = { errors, outside };
  await page.waitForSelector("#conv-list .conv-row");
  await expect.poll(() => engine.subscribers()).toBeGreaterThan(0);
  await quiet();
  return { page, g };
}

async function select(page: Page, jid: string) {
  await page.click(`.conv-row[data-jid="${jid}"]`);
  await page.waitForSelector(`.conv-row.on[data-jid="${jid}"]`);
  await expect.poll(() => args("conv:messages").at(-1)).toEqual([jid, WIN]);
  await quiet();
}

const threadState = (page: Page) => page.locator(".thread-state").innerText();
const bubbles = (page: Page) => page.locator("#conv-messages .bubble").allInnerTexts();

describe("conversations page", () => {
  it("opens the chat handed over from the customers page, once", async () => {
    const { page, g } = await openConv();
    expect(await page.locator("#conv-thread .empty").innerText()).toContain("Bir konuşma seçin");
    expect(called("conv:messages")).toEqual([]);

    await page.click('[data-page="customers"]');
    await page.waitForSelector("#customers tbody tr");
    await page.click("#customers tbody tr >> nth=0");
    await page.waitForSelector(".thread-name");
    expect(await page.locator(".thread-name").innerText()).toBe("Ayşe Yılmaz");
    expect(await page.locator(".thread-top").innerText()).toContain("Rehberde");
    expect(await page.locator(".thread-phone").innerText()).toBe("+905551112233");
    expect(await page.locator(`.conv-row.on`).getAttribute("data-jid")).toBe(F.AYSE);
    expect(args("conv:messages")).toEqual([[F.AYSE, WIN]]);
    expect(await page.evaluate(() => sessionStorage.getItem("kvt-open-conv"))).toBeNull();
    await page.waitForFunction(() => document.querySelectorAll("#conv-messages .bubble").length === 9);

    // the key was taken: the next visit selects nothing
    await page.click('[data-page="orders"]');
    await page.click('[data-page="conv"]');
    await page.waitForSelector("#conv-thread .empty");
    await quiet();
    expect(called("conv:messages").length).toBe(1);

    // a hand-off of a chat the engine does not know loads its messages but opens no thread
    await page.evaluate(() => sessionStorage.setItem("kvt-open-conv", "905000000000@s.whatsapp.net"));
    await page.click('[data-page="orders"]');
    await page.click('[data-page="conv"]');
    await expect.poll(() => args("conv:messages").at(-1)).toEqual(["905000000000@s.whatsapp.net", WIN]);
    await expect.poll(() => args("conv:list").at(-1)).toEqual([{ jid: "905000000000@s.whatsapp.net" }]);
    await quiet();
    expect(await page.locator("#conv-thread .empty").innerText()).toContain("Bir konuşma seçin");
    expect(g.errors).toEqual([]);
    await page.close();
  });

  it("shows rows with their badges, searches the loaded list and the engine and names a chat without a name", async () => {
    fx.state.convs.find((c: any) => c.jid === F.ZEYNEP).paused_until = 9e15;
    const { page } = await openConv();
    const row = (jid: string) => page.locator(`.conv-row[data-jid="${jid}"]`);
    const names = () => page.locator(".conv-row .conv-name").allInnerTexts();
    expect(await names()).toEqual(["Ayşe Yılmaz", "+905339998877", "Zeynep Demir", "Can Öztürk", "Elif Şahin", "Burak Arslan", "84721035521@lid"]);
    expect(await row(F.MEHMET).locator(".conv-badges").innerText()).toBe("2");
    expect(await row(F.AYSE).locator(".conv-badges").innerText()).toBe("Sipariş alındı");
    // a handed-over chat shows its status, not its block
    expect(await row(F.ZEYNEP).locator(".conv-badges").innerText()).toBe("Size devredildi");
    // and its head says the same, also while a pause holds the agent back
    await select(page, F.ZEYNEP);
    expect(await threadState(page)).toBe("Size devredildi");
    expect(await row(F.CAN).locator(".conv-badges").innerText()).toBe("süresiz durduruldu");
    expect(await row(F.ELIF).locator(".conv-badges").innerText()).toBe("1\nSaatlik cevap sınırı (döngü koruması)");

    await select(page, F.NONAME);
    expect(await page.locator(".thread-name").innerText()).toBe("—");
    expect(await page.locator(".thread-phone").innerText()).toBe("");
    expect(await threadState(page)).toBe("Temsilci cevaplıyor");

    const before = called("conv:list").length;
    // the Turkish capitals fold like their small letters; name and phone run together
    for (const q of ["ŞAHİN9053", "ŞAHIN9053", "elif şahin9053"]) {
      await page.fill("#conv-search", q);
      expect(await names()).toEqual(["Elif Şahin"]);
    }
    await page.fill("#conv-search", "elif şahin 9053");
    expect(await names()).toEqual([]);
    await page.fill("#conv-search", "NE ZAMAN");
    expect(await names()).toEqual(["+905339998877"]);
    await page.fill("#conv-search", "yok böyle");
    expect(await page.locator("#conv-list .empty").innerText()).toContain("Sonuç yok");
    // the engine is asked too, once the typing pauses, for the chats beyond the loaded list
    await expect.poll(() => args("conv:list").at(-1)).toEqual([{ q: "yok böyle" }]);
    await quiet();
    expect(args("conv:list").slice(before).every((a: any) => typeof a[0]?.q === "string")).toBe(true);
    expect(await page.locator("#conv-list .empty").innerText()).toContain("Sonuç yok");
    await page.close();
  });

  it("sends the right channel arguments for takeover, hand-back, pauses and the contact switch", async () => {
    const { page } = await openConv();
    await select(page, F.MEHMET);
    const first = () => page.locator(".thread-actions button >> nth=0").innerText();
    expect(await first()).toBe("Ben devralıyorum");

    // takeover: the engine writes a system line and emits "conversation" for this chat
    await page.click("#conv-handover");
    await page.waitForSelector("#conv-resume");
    expect(args("conv:handover")).toEqual([[F.MEHMET]]);
    expect(await threadState(page)).toBe("Size devredildi");
    await page.waitForFunction(() => document.querySelector("#conv-messages")!.textContent!.includes("İnsana devredildi: panelden devralındı"));

    await page.click("#conv-resume");
    await page.waitForSelector("#conv-handover");
    expect(args("conv:resume")).toEqual([[F.MEHMET]]);
    expect(await threadState(page)).toBe("Temsilci cevaplıyor");

    await page.click("#conv-pause3");
    await page.waitForSelector("#conv-resume");
    expect(await threadState(page)).toBe("geçici olarak susturuldu");
    await page.click("#conv-pause-all");
    await page.waitForFunction(() => document.querySelector(".thread-state")!.textContent === "süresiz durduruldu");
    expect(args("conv:pause")).toEqual([[F.MEHMET, 3], [F.MEHMET, -1]]);

    // the contact's agent off: no hand-back offered, the switch offers to turn it on again
    await page.click("#conv-ai");
    await page.waitForFunction(() => document.querySelector("#conv-ai")!.textContent === "Bu kişide temsilciyi aç");
    expect(await first()).toBe("Ben devralıyorum");
    expect(await threadState(page)).toBe("Bu kişi için temsilci kapalı");
    await page.click("#conv-ai");
    await page.waitForFunction(() => document.querySelector("#conv-ai")!.textContent === "Bu kişide temsilciyi kapat");
    expect(args("conv:setAi")).toEqual([[F.MEHMET, false], [F.MEHMET, true]]);

    // a block the hand-back cannot lift: the button stays
    await select(page, F.ELIF);
    await page.click("#conv-resume");
    await expect.poll(() => args("conv:resume")).toEqual([[F.MEHMET], [F.ELIF]]);
    await quiet();
    expect(await first()).toBe("Temsilciye geri ver");

    // a refused action shows the engine's sentence and reloads nothing
    const lists = called("conv:list").length;
    fx.state.failures["conv:pause"] = 1;
    await page.click("#conv-pause3");
    await page.waitForSelector(".conv-error");
    expect(await page.locator(".conv-error").innerText()).toBe("motor hazır değil");
    await quiet();
    expect(called("conv:list").length).toBe(lists);
    // the next action clears it
    await page.click("#conv-pause3");
    await page.waitForSelector(".conv-error", { state: "detached" });
    await page.close();
  });

  it("sends the text as typed, never blanks, and keeps it when the send fails", async () => {
    const { page } = await openConv(F.MEHMET);
    await page.waitForSelector("#conv-text");
    await quiet();
    await page.fill("#conv-text", "   ");
    expect(await page.isDisabled("#conv-send")).toBe(true);
    await page.press("#conv-text", "Enter");

    fx.state.failures["conv:send"] = 1;
    await page.fill("#conv-text", "  Yarın kargoda.\t");
    expect(await page.isDisabled("#conv-send")).toBe(false);
    await page.press("#conv-text", "Enter");
    await page.waitForSelector(".conv-error");
    expect(await page.locator(".conv-error").innerText()).toBe("motor hazır değil");
    expect(await page.inputValue("#conv-text")).toBe("  Yarın kargoda.\t");

    // the composer's text stays across a change of chat
    await select(page, F.AYSE);
    await select(page, F.MEHMET);
    expect(await page.inputValue("#conv-text")).toBe("  Yarın kargoda.\t");

    const lists = called("conv:list").length;
    const threads = called("conv:messages").length;
    await page.click("#conv-send");
    await page.waitForFunction(() => (document.querySelector("#conv-text") as HTMLInputElement).value === "");
    expect(args("conv:send")).toEqual([[F.MEHMET, "  Yarın kargoda.\t"], [F.MEHMET, "  Yarın kargoda.\t"]]);
    await expect.poll(() => [called("conv:messages").length, called("conv:list").length]).toEqual([threads + 1, lists + 1]);
    await page.waitForFunction(() => document.querySelectorAll("#conv-messages .bubble.owner").length === 1);
    expect(await page.locator("#conv-messages .bubble.owner .bubble-meta").innerText()).toMatch(/^Siz \d\d:\d\d$/);
    // the engine paused the agent for the human pause hours
    expect(await threadState(page)).toBe("geçici olarak susturuldu");
    expect(args("conv:send").length).toBe(2);
    await page.close();
  });

  it("reloads the thread only for the open chat on the engine's events", async () => {
    const { page } = await openConv(F.AYSE);
    await page.waitForFunction(() => document.querySelectorAll("#conv-messages .bubble").length === 9);
    await quiet();
    const n = (ch: string) => called(ch).length;
    const [lists, threads] = [n("conv:list"), n("conv:messages")];

    fx.state.messages[F.MEHMET].push({ id: 900, jid: F.MEHMET, author: "musteri", kind: "text", text: "Hâlâ bekliyorum", media: "", ts: fx.clock() });
    engine.emit("message", { jid: F.MEHMET });
    // the sidebar recounts with its own small call, the list is loaded once
    await expect.poll(() => n("conv:list")).toBe(lists + 1);
    await quiet();
    expect(n("conv:list")).toBe(lists + 1);
    await page.waitForFunction(() => document.querySelector(".conv-row .conv-last")!.textContent === "Hâlâ bekliyorum");
    await quiet();
    expect(n("conv:messages")).toBe(threads);

    fx.state.messages[F.AYSE].push({ id: 901, jid: F.AYSE, author: "musteri", kind: "text", text: "Teşekkürler!", media: "", ts: fx.clock() + 1 });
    engine.emit("message", { jid: F.AYSE });
    await page.waitForFunction(() => document.querySelectorAll("#conv-messages .bubble").length === 10);
    expect(args("conv:messages").slice(threads)).toEqual([[F.AYSE, WIN]]);
    engine.emit("conversation", { jid: F.AYSE });
    await expect.poll(() => n("conv:messages")).toBe(threads + 2);
    // other events leave the page alone
    await quiet();
    const now = [n("conv:list"), n("conv:messages")];
    engine.emit("order", { id: 3 });
    engine.emit("wa", { status: "bagli" });
    await quiet();
    expect([n("conv:list"), n("conv:messages")]).toEqual(now);
    await page.close();
  });

  it("draws image and audio bubbles from the media address and customer text only as text", async () => {
    fx.state.messages[F.AYSE].push({
      id: 950, jid: F.AYSE, author: "musteri", kind: "text", media: "", ts: fx.clock(),
      text: "<b>kalın</b> & <img src=x onerror=alert(1)>\nikinci satır",
    });
    const { page, g } = await openConv(F.AYSE);
    await page.waitForFunction(() => document.querySelectorAll("#conv-messages .bubble").length === 10);
    const want = (name: string) => `${engine.base}/m/${encodeURIComponent(name)}?token=tk`;

    const img = page.locator("#conv-messages .bubble img");
    expect(await img.count()).toBe(1);
    expect(await img.getAttribute("src")).toBe(want(F.PHOTO));
    // served by the engine's media route, so the picture really loads
    await page.waitForFunction(() => (document.querySelector("#conv-messages .bubble img") as HTMLImageElement).naturalWidth === 240);
    expect(await page.locator("#conv-messages audio").getAttribute("src")).toBe(want(F.VOICE));
    expect(await page.locator("#conv-messages audio").getAttribute("controls")).not.toBeNull();

    const texts = await bubbles(page);
    expect(texts[2]).toMatch(/^Bu renkte olanından istiyorum\n\d\d:\d\d$/);
    expect(texts[1]).toMatch(/^Merhaba Ayşe Hanım![^\n]*\nRenk seçenekleri: ekru, haki ve lacivert.\nTemsilci \d\d:\d\d$/);
    expect(texts[7]).toMatch(/^🎤 Sesli mesaj\nKargo firması hangisi olacak\?\n\d\d:\d\d$/);
    const last = page.locator("#conv-messages .bubble >> nth=9");
    expect(await last.locator(".bubble-text").innerText()).toBe("<b>kalın</b> & <img src=x onerror=alert(1)>\nikinci satır");
    expect(await last.locator("b, img").count()).toBe(0);

    // placement: customer left, agent and owner right, system centred
    const classes = await page.locator("#conv-messages .bubble").evaluateAll((els) => els.map((e) => e.className));
    expect(classes.slice(0, 6)).toEqual(["bubble in", "bubble agent", "bubble in", "bubble agent", "bubble in", "bubble system"]);
    expect(classes[8]).toBe("bubble owner");

    // an audio message without a file: the microphone line and its text, no player
    await select(page, F.ELIF);
    expect(await page.locator("#conv-messages audio").count()).toBe(0);
    expect((await bubbles(page))[0]).toMatch(/^🎤 Sesli mesaj\nSesli mesaj\n/);
    expect(g.errors).toEqual([]);
    expect(g.outside).toEqual([]);
    await page.close();
  });

  it("says what came when a picture could not be downloaded or a message could not be read", async () => {
    const { page, g } = await openConv();
    await select(page, F.BURAK);
    expect(await page.locator("#conv-messages .bubble-missing").allInnerTexts()).toEqual([
      "⚠ Resim geldi ama indirilemedi",
      "⚠ Okunamayan bir mesaj geldi",
    ]);
    expect((await bubbles(page))[0]).toMatch(/^⚠ Resim geldi ama indirilemedi\nbunun şalı var mı\?\n/);
    expect(await page.locator("#conv-messages .bubble img").count()).toBe(0);
    await page.screenshot({ path: resolve(SHOTS, "conv-missing.png") });
    expect(g.errors).toEqual([]);
    expect(g.outside).toEqual([]);
    await page.close();
  });

  it("looks right with a realistic shop (screenshot)", async () => {
    const { page, g } = await openConv(F.AYSE);
    await page.waitForFunction(() => (document.querySelector("#conv-messages .bubble img") as HTMLImageElement | null)?.naturalWidth === 240);
    await quiet();
    // the panes fill the window's height less 140 px, the list 320 px wide
    const panes = (await page.locator(".conv-panes").boundingBox())!;
    expect(Math.round(panes.height)).toBe(820 - 140);
    expect(Math.round((await page.locator(".conv-list").boundingBox())!.width)).toBe(320);
    // the end of the thread is in view, also after the picture has grown the thread
    const inView = await page.evaluate(() => {
      const box = document.querySelector("#conv-messages")!.getBoundingClientRect();
      const end = document.querySelector("#conv-messages .thread-end")!.getBoundingClientRect();
      return end.bottom <= box.bottom && end.top >= box.top;
    });
    expect(inView).toBe(true);
    await page.screenshot({ path: resolve(SHOTS, "conv.png") });
    expect(g.errors).toEqual([]);
    await page.close();
  });
});
