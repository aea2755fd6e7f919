import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { SHOTS, useAiSetup } from "./ai-setup";

const s = useAiSetup();
const row = (id: string) => `.chain-row[data-id="${id}"]`;
const badges = (page: Page, id: string) => page.locator(`${row(id)} .badges .pill`).allInnerTexts();
const patches = () => s.called("settings:set").map((c: any) => c.args[0]);
const hhmm = (ms: number) => new Date(ms).toLocaleTimeString("tr-TR", { hour: "2-digit", minute: "2-digit" });

describe("AI connections page", () => {
  it("shows the chain without unknown ids, the badges, the outside list and the resting state", async () => {
    const { page, errors } = await s.open("ai");
    expect(await page.locator("#ai-chain .chain-pos").allInnerTexts()).toEqual(["1", "2"]);
    expect(await page.locator("#ai-chain > .chain-row").evaluateAll((els) => els.map((e) => e.getAttribute("data-id")))).toEqual(["p1", "p2"]);
    expect(await badges(page, "p1")).toEqual(["Ana bağlantı", "Şu an kullanılıyor"]);
    expect(await badges(page, "p2")).toEqual(["Yedek"]);
    expect(await page.locator(`${row("p1")} .conn-label .pill`).innerText()).toBe("Ücretli");
    expect(await page.getAttribute(`${row("p2")} .conn-label .pill`, "class")).toBe("pill warn");
    expect(await page.locator(`#ai-outside ${row("p3")} .conn-label .pill`).innerText()).toBe("Katman belirtilmemiş");
    expect(await page.locator(`#ai-outside ${row("p3")} code`).innerText()).toBe("gemini-3.8-flash");
    expect(await page.locator(`${row("p1")} [data-act="up"]`).isDisabled()).toBe(true);
    expect(await page.locator(`${row("p2")} [data-act="down"]`).isDisabled()).toBe(true);
    expect(await page.locator(`${row("p1")} [data-act="down"]`).isDisabled()).toBe(false);
    expect(s.called("whisper:status").length).toBe(1);

    // the first connection rests: the in-use badge moves to the next one
    const until = new Date(2026, 11, 16, 14, 5).getTime();
    s.fx.state.chainStatus = { resting: { p1: until }, on_backup: true };
    s.engine.emit("ai-status", null);
    await page.waitForSelector(`${row("p2")} .pill.ok`);
    expect(await badges(page, "p1")).toEqual(["Ana bağlantı", `Hata verdi, ${hhmm(until)} saatine kadar dinleniyor`]);
    expect(await page.getAttribute(`${row("p1")} .badges .pill >> nth=1`, "class")).toBe("pill bad");
    expect(await badges(page, "p2")).toEqual(["Yedek", "Şu an kullanılıyor"]);
    await page.screenshot({ path: resolve(SHOTS, "ai-page.png"), fullPage: true });

    // all resting: nobody is in use
    s.fx.state.chainStatus = { resting: { p1: until, p2: until }, on_backup: true };
    s.engine.emit("ai-status", null);
    await expect.poll(() => page.locator("#ai-chain .badges .pill.ok").count()).toBe(0);

    // fail-over off: no backup badges, the other explanation
    await page.click("#ai-fallback input");
    await expect.poll(patches).toContainEqual({ ai: { fallback: false } });
    await page.waitForFunction(() => document.querySelector("#ai-explain")!.textContent === "Yalnız 1. bağlantı kullanılır; çalışmazsa müşteri cevap alamaz.");
    expect(await badges(page, "p2")).toEqual([`Hata verdi, ${hhmm(until)} saatine kadar dinleniyor`]);
    expect(errors).toEqual([]);
  });

  it("tells a connection without its key, and follows the key once it is saved", async () => {
    delete s.fx.state.keys.p1;
    s.fx.state.tests.p1 = new Error("API anahtarı yok");
    const { page } = await s.open("ai");
    expect(await badges(page, "p1")).toEqual(["Ana bağlantı", "API anahtarı yok"]);
    expect(await badges(page, "p2")).toEqual(["Yedek", "Şu an kullanılıyor"]);
    await page.click(`${row("p1")} [data-act="test"]`);
    await expect.poll(() => page.locator(`${row("p1")} .test-text`).innerText()).toBe("❌ API anahtarı yok");

    delete s.fx.state.tests.p1;
    await page.click(`${row("p1")} [data-act="edit"]`);
    await page.waitForSelector(".modal .model-row");
    await page.fill("#pe-key", "sk-again");
    await page.click("#pe-save");
    await page.waitForSelector(".modal .notice.info >> text=Bağlantı çalışıyor");
    await page.click("#pe-close");
    await expect.poll(() => page.locator(`${row("p1")} .test-text`).innerText()).toBe("✅ 1,2 sn");
    await expect.poll(() => badges(page, "p1")).toEqual(["Ana bağlantı", "Şu an kullanılıyor"]);
    expect(await badges(page, "p2")).toEqual(["Yedek"]);
  });

  it("says on the home page that the agent cannot answer while no connection it may use has a key", async () => {
    delete s.fx.state.keys.p1;
    delete s.fx.state.keys.p2;
    const { page } = await s.open("home", { wait: "#agent-card" });
    expect(await page.locator("#agent-card h2").innerText()).toBe("Temsilci açık, ama henüz cevap veremiyor");
    expect(await page.locator("#agent-card p").innerText()).toBe("Yapay zekâ bağlantısının API anahtarı yok; temsilci cevap üretemiyor.");
    // the set-up list asks for the key again
    const done = await page.locator("#checklist .check-item").evaluateAll((els) => els.map((e) => e.classList.contains("done")));
    expect(done).toEqual([true, false, true]);
  });

  it("sends every order change as the whole new list and reloads the chain status", async () => {
    const { page } = await s.open("ai");
    const statusCalls = () => s.called("ai:chainStatus").length;
    const before = statusCalls();
    const step = async (sel: string, chain: string[]) => {
      const n = patches().length;
      await page.click(sel);
      await expect.poll(() => patches().slice(n)).toEqual([{ ai: { chain } }]);
      await expect.poll(() => page.locator("#ai-chain > .chain-row").evaluateAll((els) => els.map((e) => e.getAttribute("data-id")))).toEqual(chain);
    };
    await step(`${row("p1")} [data-act="down"]`, ["p2", "p1"]);
    await step(`${row("p1")} [data-act="up"]`, ["p1", "p2"]);
    await step(`${row("p1")} [data-act="out"]`, ["p2"]);
    await step(`#ai-outside ${row("p3")} [data-act="in"]`, ["p2", "p3"]);
    // the connections themselves are untouched
    expect(s.fx.state.settings.ai.profiles.map((p: any) => p.id)).toEqual(["p1", "p2", "p3"]);
    await expect.poll(statusCalls).toBe(before + 4);
    expect(await page.locator("#ai-outside .chain-row").evaluateAll((els) => els.map((e) => e.getAttribute("data-id")))).toEqual(["p1"]);

    // a refused change shows the engine's words in the card and leaves the rows
    s.fx.state.failures["settings:set"] = 1;
    await page.click(`${row("p2")} [data-act="down"]`);
    await page.waitForSelector("#ai-error");
    expect(await page.locator("#ai-error").innerText()).toBe("motor hazır değil");
    expect(await page.locator("#ai-chain > .chain-row").count()).toBe(2);
  });

  it("tests and deletes rows, and stores the rate as a number", async () => {
    s.fx.state.tests.p2 = new Error("Gemini hatası 429: Resource has been exhausted");
    const { page } = await s.open("ai");
    await page.click(`${row("p1")} [data-act="test"]`);
    await page.waitForFunction(() => document.querySelector('.chain-row[data-id="p1"] .test-text')?.textContent?.startsWith("✅"));
    expect(await page.locator(`${row("p1")} .test-text`).innerText()).toBe("✅ 1,2 sn");
    await page.click(`${row("p2")} [data-act="test"]`);
    await page.waitForFunction(() => document.querySelector('.chain-row[data-id="p2"] .test-text')?.textContent?.startsWith("❌"));
    expect(await page.locator(`${row("p2")} .test-text`).innerText()).toBe("❌ Gemini hatası 429: Resource has been exhausted");
    expect(await page.locator("#ai-error").count()).toBe(0);

    // declined, then accepted
    const answers = [false, true];
    page.on("dialog", (d) => (answers.shift() ? d.accept() : d.dismiss()));
    await page.click(`#ai-outside ${row("p3")} [data-act="delete"]`);
    await expect.poll(() => s.engine.pending).toBe(0);
    expect(s.called("ai:deleteProfile")).toEqual([]);
    await page.click(`#ai-outside ${row("p3")} [data-act="delete"]`);
    await page.waitForSelector("#ai-outside", { state: "detached" });
    expect(s.called("ai:deleteProfile").map((c: any) => c.args)).toEqual([["p3"]]);

    await page.fill("#ai-rate input", "35.5");
    await page.click("#ai-rate button");
    await expect.poll(patches).toContainEqual({ ai: { usd_try: 35.5 } });
    await page.fill("#ai-rate input", "");
    await page.click("#ai-rate button");
    await expect.poll(patches).toContainEqual({ ai: { usd_try: 0 } });
  });
});

describe("connection editor", () => {
  it("names where the key is kept: the key store, or memory in the developer mode", async () => {
    const hint = '.modal .f:has(#pe-key) .h';
    let { page } = await s.open("ai");
    await page.click("#ai-add");
    await page.waitForSelector(hint);
    expect(await page.locator(hint).innerText()).toBe("İşletim sisteminin anahtar deposunda şifreli saklanır.");
    await page.close();
    s.fx.state.info.keysInMemory = true;
    ({ page } = await s.open("ai"));
    await page.click("#ai-add");
    await page.waitForSelector(hint);
    expect(await page.locator(hint).innerText()).toBe("Geliştirme kipinde yalnız bellekte tutulur; motor kapanınca silinir.");
    await page.close();
  });

  it("checks the form, then saves, tests and saves again as the same connection", async () => {
    const { page } = await s.open("ai");
    await page.click("#ai-add");
    await page.waitForSelector(".modal .model-row");
    expect(await page.locator(".modal h2").innerText()).toBe("Yeni bağlantı");
    expect(await page.locator(".modal .notice.info").first().innerText()).toBe(
      "Metin, görsel ve sesli mesajı tek modelde anlar. AI Studio'nun ücretsiz katmanıyla başlanabilir. Konuşmalar Google'a gönderilir.",
    );
    expect(await page.locator("#pe-live").isDisabled()).toBe(true);
    await page.click("#pe-save");
    await page.waitForSelector(".modal .notice.bad");
    expect(await page.locator(".modal .notice.bad").innerText()).toBe("API anahtarını girin");
    expect(s.called("ai:saveProfile")).toEqual([]);

    await page.fill("#pe-name", "Yeni hesap");
    await page.fill("#pe-key", "sk-new");
    await page.check('#pe-tier input[value="ucretsiz"]');
    expect(await page.locator(".modal .notice.warn").count()).toBe(1);
    await page.check('.model-row[data-model="gemini-3.8-flash"] input');
    await page.uncheck('#pe-caps [data-cap="audio"]');
    expect(await page.locator('#pe-caps [data-cap="text"]').isDisabled()).toBe(true);
    await page.click("#pe-save");
    await page.waitForSelector(".modal .notice.info >> text=Bağlantı çalışıyor");
    expect(await page.locator(".modal .notice.info >> nth=1").innerText()).toBe("Bağlantı çalışıyor — 1,2 sn · “tamam”");
    const saves = () => s.called("ai:saveProfile").map((c: any) => c.args);
    expect(saves()).toEqual([
      [
        {
          type: "gemini",
          name: "Yeni hesap",
          model: "gemini-3.8-flash",
          tier: "ucretsiz",
          caps: { text: true, vision: true, audio: false, tools: true },
          price_in: 0.75,
          price_out: 3.75,
          price_auto: true,
        },
        "sk-new",
      ],
    ]);
    expect(s.called("ai:test").map((c: any) => c.args)).toEqual([["new1"]]);
    // the page reloads its settings but keeps the dialog open, now on the saved connection
    await page.waitForSelector('#ai-chain .chain-row[data-id="new1"]');
    expect(await page.locator(".modal h2").innerText()).toBe("Bağlantıyı düzenle");

    // a second save from the same editor changes that connection, even with the key box cleared
    await page.fill("#pe-name", "Yeni hesap 2");
    await page.fill("#pe-key", "");
    await page.click("#pe-save");
    await expect.poll(() => saves().length).toBe(2);
    expect(saves()[1][0]).toMatchObject({ id: "new1", name: "Yeni hesap 2" });
    expect(saves()[1][1]).toBe("");
    await expect.poll(() => s.called("ai:test").length).toBe(2);
    expect(s.fx.state.settings.ai.profiles.map((p: any) => p.id)).toEqual(["p1", "p2", "p3", "new1"]);
    await page.click("#pe-close");
    await page.waitForSelector(".modal", { state: "detached" });
    expect(await page.locator('.chain-row[data-id="new1"] b').innerText()).toBe("Yeni hesap 2");
  });

  it("edits a stored connection: paid without a tier, the stored key kept, a failed test shown", async () => {
    s.fx.state.tests.p3 = new Error("Gemini hatası 403: permission denied");
    const { page } = await s.open("ai");
    await page.click(`${row("p3")} [data-act="edit"]`);
    await page.waitForSelector(".modal .model-row");
    expect(await page.locator(".modal h2").innerText()).toBe("Bağlantıyı düzenle");
    expect(await page.isChecked('#pe-tier input[value="ucretli"]')).toBe(true);
    expect(await page.getAttribute("#pe-key", "placeholder")).toBe("••••••••");
    expect(await page.locator(".modal .f .h >> nth=0").innerText()).toBe("Kayıtlı anahtar var; değiştirmek için yenisini yazın.");
    expect(await page.locator("#pe-live").isDisabled()).toBe(false);
    const reloads = s.called("settings:get").length;
    await page.click("#pe-save");
    await page.waitForSelector(".modal .notice.bad");
    expect(await page.locator(".modal .notice.bad").innerText()).toBe("Bağlantı denemesi başarısız: Gemini hatası 403: permission denied");
    const [form, key] = s.called("ai:saveProfile")[0].args;
    expect(key).toBe("");
    expect(form).toMatchObject({ id: "p3", tier: "ucretli", model: "gemini-3.8-flash", price_auto: true });
    // the on-saved action still runs
    await expect.poll(() => s.called("settings:get").length).toBeGreaterThan(reloads);
  });

  it("refuses a connection without a model", async () => {
    s.fx.state.settings.ai.profiles[0].model = "";
    const { page } = await s.open("ai");
    await page.click(`${row("p1")} [data-act="edit"]`);
    await page.waitForSelector(".modal .model-row");
    await page.click("#pe-save");
    await page.waitForSelector(".modal .notice.bad");
    expect(await page.locator(".modal .notice.bad").innerText()).toBe("Model seçin");
    expect(s.called("ai:saveProfile")).toEqual([]);
  });

  it("groups the catalogue with prices, steps and costs, and narrows it to the account's models", async () => {
    s.fx.state.settings.ai.usd_try = 35;
    const { page } = await s.open("ai");
    await page.click("#ai-add");
    await page.waitForSelector(".modal .model-row");
    const groups = await page.locator(".modal .model-group").evaluateAll((els) =>
      els.map((g) => [g.getAttribute("data-tier"), (g.querySelector("h4, summary") as HTMLElement).innerText, [...g.querySelectorAll(".model-row")].map((r) => r.getAttribute("data-model"))]),
    );
    expect(groups).toEqual([
      ["ekonomik", "Hesaplı — Çoğu işletme için yeterli. Önerilen.", ["gemini-3.1-flash-lite", "gemini-2.5-flash-lite"]],
      ["dengeli", "Dengeli — Daha karmaşık, uzun konuşmalarda daha isabetli; yaklaşık 3–5 kat pahalı.", ["gemini-3.8-flash", "gemini-3-flash-preview"]],
      ["guclu", "Güçlü (pahalı) — WhatsApp cevapları için genelde gereksiz; 10 kat ve üzeri pahalı, daha yavaş.", ["gemini-4-argon"]],
      ["kaldiriliyor", "Kaldırılmakta olan modeller", ["gemini-2.5-pro"]],
    ]);
    expect(await page.locator('.model-group[data-tier="kaldiriliyor"]').getAttribute("open")).toBeNull();
    const model = (id: string) => `.model-row[data-model="${id}"]`;
    expect(await page.isChecked(`${model("gemini-3.1-flash-lite")} input`)).toBe(true);
    expect(await page.getAttribute(model("gemini-3.1-flash-lite"), "class")).toBe("model-row on");
    expect(await page.locator(`${model("gemini-3.1-flash-lite")} .price-line`).innerText()).toBe("Girdi $0,25 · Çıktı $1,50 / 1M token · ses $0,50");
    expect(await page.locator(`${model("gemini-3.1-flash-lite")} .model-cost`).innerText()).toBe("≈ $2,20\n1.000 cevap · ≈ ₺77");
    expect(await page.locator(`${model("gemini-3.1-flash-lite")} .pill`).allInnerTexts()).toEqual(["Önerilen"]);
    expect(await page.locator(`${model("gemini-3-flash-preview")} .pill`).allInnerTexts()).toEqual(["Önizleme"]);
    expect(await page.locator(`${model("gemini-4-argon")} .pill`).allInnerTexts()).toEqual(["Ücretsiz katman yok"]);
    // a step dated on the list's own day is not shown, a later one is
    expect(await page.locator(`${model("gemini-3.8-flash")} .step-line`).allInnerTexts()).toEqual(["⚠ 1.01.2027 tarihinden itibaren: Girdi $1,50 · Çıktı $7,50"]);
    expect(await page.locator(`${model("gemini-4-argon")} .step-line`).allInnerTexts()).toEqual(["⚠ 1.12.2026 tarihinden itibaren: Girdi $4,00 · Çıktı $20,00"]);
    expect(await page.locator(`${model("gemini-3.8-flash")} .price-line`).innerText()).toBe("Girdi $0,75 · Çıktı $3,75 / 1M token");
    expect(await page.locator(`${model("gemini-2.5-pro")} .muted.small >> nth=0`).textContent()).toBe(
      "1 Aralık 2026'dan itibaren istekler Gemini 3.8 Flash'a yönlendirilir ve onun fiyatıyla ücretlendirilir.",
    );
    expect(await page.locator(".model-picker > p").innerText()).toBe(
      "Tahmin varsayımdır: cevap başına ~7.000 girdi (talimat + katalog + konuşma) + 300 çıktı token. Gerçek kullanım oluştukça kendi ortalamanızla hesaplanır. Katalog büyüdükçe girdi artar. Fiyatlar ücretli katmandır (8.11.2026, kaynak: ai.google.dev/gemini-api/docs/pricing); ücretsiz katmanda kullanıyorsanız ödeme yoktur (günlük sınır vardır).",
    );
    expect(await page.locator("#pe-manual").count()).toBe(0);

    // the account's own list: missing models are dimmed and cannot be picked
    await page.fill("#pe-key", "sk-x");
    await page.click("#pe-live");
    await page.waitForSelector("#pe-other");
    expect(await page.locator("#pe-live").innerText()).toBe("Hesaptaki modeller yenilendi ✓");
    expect(s.called("ai:listModels")[0].args[1]).toBe("sk-x");
    expect(await page.locator(`${model("gemini-4-argon")} input`).isDisabled()).toBe(true);
    expect(await page.getAttribute(model("gemini-4-argon"), "class")).toBe("model-row off");
    expect(await page.locator(`${model("gemini-4-argon")} .pill.bad`).innerText()).toBe("Hesabınızda görünmüyor");
    expect(await page.locator(`${model("gemini-3.8-flash")} .pill.bad`).count()).toBe(0);

    // a model outside the price list: hand-typed prices, no way back to list prices
    await page.selectOption("#pe-other", "gemini-exp-9");
    await page.waitForSelector("#pe-manual");
    expect(await page.inputValue("#pe-price-in")).toBe("");
    expect(await page.locator("#pe-auto").count()).toBe(0);
    expect(await page.locator(".modal input[name=model]:checked").count()).toBe(0);
    await page.fill("#pe-price-in", "0.3");
    await page.fill("#pe-price-out", "1.2");
    await page.click("#pe-save");
    await expect.poll(() => s.called("ai:saveProfile").length).toBe(1);
    expect(s.called("ai:saveProfile")[0].args[0]).toMatchObject({ model: "gemini-exp-9", price_in: "0.3", price_out: "1.2", price_auto: false });

    // back to a listed model: list prices again; hand prices on a listed model keep it listed
    await page.check(`${model("gemini-3.1-flash-lite")} input`);
    await page.waitForSelector("#pe-hand");
    await page.click("#pe-hand");
    await page.waitForSelector("#pe-auto");
    expect(await page.inputValue("#pe-price-in")).toBe("0.25");
    await page.click("#pe-auto");
    await page.waitForSelector("#pe-manual", { state: "detached" });
    await page.screenshot({ path: resolve(SHOTS, "ai-editor.png"), fullPage: true });
  });
});
