import type { Page } from "playwright-core";
import { describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import { docsShop } from "../../tests/ui/docs-fixtures.mjs";
import { pageEnv } from "./agent-pages";

const env = pageEnv(docsShop);
const open = () => env.open("docs", "#docs tbody tr");
const rows = (page: Page) => page.locator("#docs tbody tr");
const cells = (page: Page, n: number) => rows(page).nth(n).locator("td").allInnerTexts();
const hint = (page: Page) => page.locator("#doc-hint").innerText();

describe("documents page", () => {
  it("lists sizes at the megabyte boundary, dims inactive rows and counts only active text", async () => {
    const { page, errors } = await open();
    expect(await rows(page).count()).toBe(4);
    const sizes = await page.locator("#docs tbody td:nth-child(2)").allInnerTexts();
    expect(sizes).toEqual(["METİN · 1 KB", "XLSX · 1024 KB", "PDF · 1.0 MB", "DOCX · 47 KB"]);
    expect((await cells(page, 0))[2]).toBe("1.240 karakter · 2 bölüm");
    expect((await cells(page, 0))[0]).toContain("Kargo ve iade");
    const opacity = (n: number) => rows(page).nth(n).evaluate((e) => getComputedStyle(e).opacity);
    expect([await opacity(2), await opacity(3)]).toEqual(["1", "0.55"]);
    // the active documents hold exactly 8000 characters
    expect(await hint(page)).toBe("Belgeler kısa: her mesajda tamamı kullanılır.");
    await env.shot(page, "docs");

    await rows(page).nth(3).getByText("Aktif yap").click();
    await page.waitForFunction(() => document.querySelector("#doc-hint")!.textContent!.startsWith("Belgeler uzun"));
    expect(env.called("docs:setActive")).toEqual([[1, true]]);
    expect(await opacity(3)).toBe("1");
    expect(await rows(page).nth(3).getByRole("button").nth(1).innerText()).toBe("Pasif yap");
    expect(errors).toEqual([]);
  });

  it("deletes only after the owner agrees", async () => {
    const { page } = await open();
    const asked: string[] = [];
    let answer = false;
    page.on("dialog", (d) => {
      asked.push(d.message());
      (answer ? d.accept() : d.dismiss()).catch(() => {});
    });
    await rows(page).nth(1).getByText("Sil").click();
    await expect.poll(() => asked.length).toBe(1);
    await env.quiet();
    expect(env.called("docs:delete")).toEqual([]);
    expect(env.called("docs:list")).toEqual([]);

    answer = true;
    await rows(page).nth(1).getByText("Sil").click();
    await page.waitForFunction(() => document.querySelectorAll("#docs tbody tr").length === 3);
    expect(asked).toEqual(["Belge silinsin mi?", "Belge silinsin mi?"]);
    expect(env.called("docs:delete")).toEqual([[3]]);

    // the last one gone: the empty row, and a total of 0 is short
    env.fx.state.docs = env.fx.state.docs.filter((d: any) => d.id === 4);
    await rows(page).nth(0).getByText("Sil").click();
    await page.waitForFunction(() => document.querySelector("#docs tbody td.muted")?.textContent === "Henüz belge yok.");
    expect(await hint(page)).toBe("Belgeler kısa: her mesajda tamamı kullanılır.");
  });

  it("shows each added and each failed file, nothing for a cancelled dialog, and a whole-call error", async () => {
    const { page } = await open();
    await page.click("#doc-add");
    await expect.poll(() => env.called("docs:add")).toEqual([[]]);
    await env.quiet();
    expect(await page.locator("#doc-result").count()).toBe(0);

    env.fx.state.addAnswer = {
      added: [{ id: 20, name: "sss.md" }],
      failed: [
        { name: "video.pdf", error: "dosya 50 MB'tan büyük" },
        { name: "tarama.pdf", error: "belgede okunabilir metin bulunamadı" },
      ],
    };
    await page.click("#doc-add");
    await page.waitForSelector("#doc-result");
    expect(await page.locator("#doc-result > div").allInnerTexts()).toEqual([
      "✅ sss.md",
      "✘ video.pdf: dosya 50 MB'tan büyük",
      "✘ tarama.pdf: belgede okunabilir metin bulunamadı",
    ]);
    expect(await page.locator("#doc-result .err").count()).toBe(2);
    await page.waitForFunction(() => document.querySelectorAll("#docs tbody tr").length === 5);

    env.fx.state.failures["docs:add"] = { count: 1, error: "dosya penceresi açılamadı" };
    await page.click("#doc-add");
    await page.waitForSelector(".notice.bad");
    expect(await page.locator(".notice.bad").innerText()).toBe("dosya penceresi açılamadı");
    // the earlier result stays until the next answer
    expect(await page.locator("#doc-result").count()).toBe(1);
  });

  it("adds pasted text only when it has more than blanks, and keeps the dialog on failure", async () => {
    const { page } = await open();
    await page.click("#doc-paste");
    const form = page.locator("#doc-paste-form");
    const add = form.getByRole("button", { name: "Ekle" });
    expect(await add.isDisabled()).toBe(true);
    await form.locator("textarea").fill("   \n  ");
    expect(await add.isDisabled()).toBe(true);

    await form.locator("input").fill("  Kısa ");
    await form.locator("textarea").fill("ab");
    await add.click();
    await page.waitForSelector(".notice.bad");
    expect(await page.locator(".notice.bad").innerText()).toBe("belgede okunabilir metin bulunamadı");
    expect(await form.locator("textarea").inputValue()).toBe("ab");
    expect(await form.locator("input").inputValue()).toBe("  Kısa ");

    await form.locator("textarea").fill("Kargo 2 iş günü.\nİade 14 gün.");
    await add.click();
    await page.waitForSelector("#doc-paste-form", { state: "detached" });
    expect(env.called("docs:addText")).toEqual([
      ["  Kısa ", "ab"],
      ["  Kısa ", "Kargo 2 iş günü.\nİade 14 gün."],
    ]);
    await page.waitForFunction(() => document.querySelector("#docs tbody tr b")?.textContent === "Kısa");
    expect(await page.locator(".notice.bad").count()).toBe(0);
  });

  it("shows the extracted text with its line breaks", async () => {
    const { page } = await open();
    await rows(page).nth(0).getByText("Gör").click();
    await page.waitForSelector("#doc-viewer pre");
    expect(env.called("docs:text")).toEqual([[4]]);
    expect(await page.locator("#doc-viewer h3").innerText()).toBe("Kargo ve iade");
    expect(await page.locator("#doc-viewer pre").innerText()).toBe(env.fx.state.texts[4]);
    await page.locator("#doc-viewer").getByText("Kapat").click();
    expect(await page.locator(".modal").count()).toBe(0);
  });

  it("searches the typed text on Enter or Ara, never from an empty box", async () => {
    const { page } = await open();
    const box = page.locator("#doc-search input");
    expect(await page.isDisabled("#doc-search-go")).toBe(true);
    await box.press("Enter");
    await env.quiet();
    expect(env.called("docs:search")).toEqual([]);
    expect(await page.locator("#doc-hits").count()).toBe(0);

    env.fx.state.hits = [
      { doc: "Kargo ve iade", text: "Kargo: 1-3 iş günü.\n500 TL üzeri ücretsiz." },
      { doc: "fiyat-listesi-2026.xlsx", text: "Kargo ücreti 60 TL" },
    ];
    await box.fill(" Kargo ücreti ne kadar? ");
    await box.press("Enter");
    await page.waitForSelector("#doc-hits .hit");
    expect(env.called("docs:search")).toEqual([[" Kargo ücreti ne kadar? "]]);
    expect(await page.locator("#doc-hits .pill").allInnerTexts()).toEqual(["Kargo ve iade", "fiyat-listesi-2026.xlsx"]);
    expect(await page.locator("#doc-hits .keep-lines").first().innerText()).toBe("Kargo: 1-3 iş günü.\n500 TL üzeri ücretsiz.");

    // a query of no searchable words answers null
    env.fx.state.hits = null;
    await box.fill("merhaba var mı?");
    await page.click("#doc-search-go");
    await page.waitForFunction(() => document.querySelector("#doc-hits")?.textContent === "Eşleşen bölüm bulunamadı.");

    await page.locator("#doc-search").getByText("Deneme sohbetinde dene").click();
    expect(await page.getAttribute('[data-page="test"]', "aria-current")).toBe("page");
  });
});
