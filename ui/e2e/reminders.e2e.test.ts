import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import { APPT_REMINDER, calendarShop } from "../../tests/ui/calendar-fixtures.mjs";
import { SHOTS, useShop } from "./harness";

const env = useShop(calendarShop);
let engine: any;
let fx: ReturnType<typeof calendarShop>;
beforeEach(() => {
  engine = env.engine;
  fx = env.fx;
});

const called = (ch: string) => engine.calls.filter((c: any) => c.ch === ch);
const lastPatch = () => called("settings:set").at(-1)?.args[0];

async function openReminders(): Promise<{ page: Page; errors: string[] }> {
  const { page, errors } = await env.newPage("reminders");
  const g = { errors };
  await page.waitForSelector("#reminders-page");
  await expect.poll(() => engine.pending).toBe(0);
  return { page, errors: g.errors };
}

const save = async (page: Page) => {
  const before = called("settings:set").length;
  await page.click("#rm-save");
  await page.waitForSelector("#reminders-page .pill.ok");
  expect(called("settings:set").length).toBe(before + 1);
  return lastPatch();
};

describe("reminders page", () => {
  it("sends the cleaned follow-ups and only the two appointment reminder keys", async () => {
    const { page, errors } = await openReminders();
    // sending runs from quiet_end to quiet_start: 09:00 first, then 21:00
    const shown = await page.$$eval("#reminders-page select[id^=rm-quiet] option:checked", (o) => o.map((x) => x.textContent));
    expect(shown).toEqual(["09:00", "21:00"]);
    await page.selectOption("#rm-quiet_start", "22");

    const steps = page.locator("#rm-followups .step");
    await steps.nth(0).locator(".delay input").fill("");
    await steps.nth(1).locator("textarea").fill("   ");
    await page.locator("#rm-appt .reminder .delay input").fill("0");
    await page.locator("#rm-appt .reminder .delay select").selectOption("saat");

    const patch = await save(page);
    expect(Object.keys(patch).sort()).toEqual(["appointments", "reminders"]);
    expect(patch.reminders).toEqual({
      enabled: true,
      quiet_start: 22,
      quiet_end: 9,
      opt_out_line: true,
      steps: [{ after: 1, unit: "saat", text: "Merhaba {ad}, aklınıza takılan bir soru kaldıysa yardımcı olmaktan memnuniyet duyarım 😊" }],
    });
    expect(patch.appointments).toEqual({ reminder_enabled: true, reminders: [{ before: 1, unit: "saat", text: APPT_REMINDER }] });

    // any change hides the pill until the next save
    await page.uncheck("#rm-optout");
    expect(await page.locator('#reminders-page .pill.ok').count()).toBe(0);
    expect(errors).toEqual([]);
  });

  it("adds steps up to two, fills variables and shows the preview", async () => {
    fx.state.settings.reminders.steps = [fx.state.settings.reminders.steps[0]];
    const { page } = await openReminders();
    await page.click("#rm-add-step");
    expect(await page.locator("#rm-add-step").count()).toBe(0);
    const second = page.locator("#rm-followups .step").nth(1);
    expect(await second.locator(".delay input").inputValue()).toBe("1");
    expect(await second.locator(".delay select").inputValue()).toBe("gun");
    expect(await second.locator(".delay .muted").innerText()).toBe("sonra (önceki takip mesajından)");

    await second.locator("textarea").fill("Selam  ");
    await second.locator('button.var:text-is("{isletme}")').click();
    expect(await second.locator("textarea").inputValue()).toBe("Selam {isletme}");
    await second.locator('button.var:text-is("{ad}")').click();
    expect(await second.locator(".preview").innerText()).toBe("Örnek: “Selam Deniz Butik Ayşe”");
    await page.screenshot({ path: resolve(SHOTS, "reminders.png"), fullPage: true });

    // removing a card changes only the copy; the save sends what is left
    await page.locator("#rm-followups .step").nth(0).locator('button:text-is("Kaldır")').click();
    const patch = await save(page);
    expect(patch.reminders.steps).toEqual([{ after: 1, unit: "gun", text: "Selam {isletme} {ad}" }]);
  });

  it("stores a chosen ready-made text in the interface language, an added one in Turkish", async () => {
    fx.state.settings.locale = "en";
    fx.state.settings.ui_lang = "en";
    fx.state.settings.reminders.steps = [];
    const { page } = await openReminders();
    await page.click("#rm-add-step");
    const step = page.locator("#rm-followups .step").nth(0);
    const english = "Hi {ad}, if you have any questions left, I'd be happy to help 😊";
    // shown with the variable's English name, stored with the name the engine fills
    const shown = "Hi {name}, if you have any questions left, I'd be happy to help 😊";
    expect(await step.locator("textarea").inputValue()).toBe(shown);
    let patch = await save(page);
    expect(patch.reminders.steps[0].text).toBe("Merhaba {ad}, aklınıza takılan bir soru kaldıysa yardımcı olmaktan memnuniyet duyarım 😊");

    await step.locator("textarea").fill("x");
    await step.locator("select.ready").selectOption({ label: "Polite question" });
    expect(await step.locator("select.ready").inputValue()).toBe("");
    expect(await step.locator("textarea").inputValue()).toBe(shown);
    patch = await save(page);
    expect(patch.reminders.steps[0].text).toBe(english);
  });

  it("with booking off shows the notice and still sends the stored appointment reminders", async () => {
    fx.state.settings.appointments.enabled = false;
    fx.state.settings.appointments.reminders.push({ before: "x", unit: "gun", text: "" });
    const { page } = await openReminders();
    expect(await page.locator("#rm-appt .toggle").count()).toBe(0);
    expect(await page.innerText("#rm-appt .notice")).toContain("WhatsApp'tan randevu alma kapalı.");
    const patch = await save(page);
    expect(patch.appointments).toEqual({ reminder_enabled: true, reminders: [{ before: 1, unit: "gun", text: APPT_REMINDER }] });
    await page.click("#rm-go-calendar");
    await page.waitForSelector("#cal-tabs");
    expect(await page.getAttribute('[data-page="calendar"]', "aria-current")).toBe("page");
  });

  it("keeps the copy and hides the pill when the save fails", async () => {
    fx.state.failures = { "settings:set": 1 };
    const { page } = await openReminders();
    await page.locator("#rm-followups .step").nth(0).locator(".delay input").fill("5");
    await page.click("#rm-save");
    await page.waitForSelector("#rm-error");
    expect(await page.innerText("#rm-error")).toBe("motor hazır değil");
    expect(await page.locator("#reminders-page .pill.ok").count()).toBe(0);
    expect(await page.locator("#rm-followups .step").nth(0).locator(".delay input").inputValue()).toBe("5");
  });
});
