import { resolve } from "node:path";
import type { Page } from "playwright-core";
import { beforeEach, describe, expect, it } from "vitest";
// @ts-ignore plain JS test fixture
import { calendarShop, thisMonday, weekAt } from "../../tests/ui/calendar-fixtures.mjs";
import { SHOTS, useShop } from "./harness";

const env = useShop(calendarShop);
let engine: any;
let fx: ReturnType<typeof calendarShop>;
beforeEach(() => {
  engine = env.engine;
  fx = env.fx;
});

const called = (ch: string) => engine.calls.filter((c: any) => c.ch === ch);
const lastArgs = (ch: string) => called(ch).at(-1)?.args;
const quiet = () => expect.poll(() => engine.pending).toBe(0);

// Opens the calendar page straight away (the page id is remembered under kvt-page).
async function openCalendar(waitList = true): Promise<{ page: Page; g: { outside: string[]; errors: string[] } }> {
  const { page, errors, outside } = await env.newPage("calendar");
  const g = { errors, outside };
  await page.waitForSelector(".app");
  await expect.poll(() => engine.subscribers()).toBeGreaterThan(0);
  if (waitList) await expect.poll(() => called("appt:list").length > 0 && engine.pending === 0).toBe(true);
  else await page.waitForSelector("#appt-settings");
  return { page, g };
}

const box = async (page: Page, sel: string) => (await page.locator(sel).boundingBox())!;
const dateOf = (dayIndex: number) => {
  const d = thisMonday();
  d.setDate(d.getDate() + dayIndex);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};

describe("week grid", () => {
  it("shows the text of short appointments whole, on one line", async () => {
    const start = new Date(fx.state.appts[0].start_at);
    const at = (h: number, m: number) => new Date(start.getFullYear(), start.getMonth(), start.getDate() + 2, h, m).getTime();
    const short = (id: number, h: number, m: number, minutes: number) => ({
      ...fx.state.appts[0], id, customer_name: "Kısa " + id, service_name: "Sakal", staff_name: "", status: "onayli",
      start_at: at(h, m), end_at: at(h, m) + minutes * 60000,
    });
    fx.state.appts.push(short(40, 16, 0, 30), short(41, 16, 30, 15), short(42, 11, 0, 60));
    const { page, g } = await openCalendar();
    await page.waitForSelector('.wk-appt[data-id="40"]');
    for (const id of [40, 41, 42]) {
      const outer = await box(page, `.wk-appt[data-id="${id}"]`);
      for (const line of [".wk-l1", ".wk-l2"]) {
        const inner = await box(page, `.wk-appt[data-id="${id}"] ${line}`);
        expect(inner.y, `${id} ${line}`).toBeGreaterThanOrEqual(outer.y);
        expect(inner.y + inner.height, `${id} ${line}`).toBeLessThanOrEqual(outer.y + outer.height + 0.5);
      }
    }
    expect(await page.innerText('.wk-appt[data-id="40"] .wk-l1')).toBe("16:00 Kısa 40");
    expect(await page.innerText('.wk-appt[data-id="40"] .wk-l2')).toBe("Sakal");
    expect(g.errors).toEqual([]);
  });

  it("draws overlapping appointments side by side with staff stripes, hatches closed days", async () => {
    fx.state.settings.appointments.closed_dates = [dateOf(4)];
    const { page, g } = await openCalendar();
    await page.waitForSelector(".wk-appt");
    const tue = dateOf(1);
    const col = await box(page, `.wk-day[data-date="${tue}"]`);
    const [a, b, c] = [await box(page, '.wk-appt[data-id="1"]'), await box(page, '.wk-appt[data-id="2"]'), await box(page, '.wk-appt[data-id="3"]')];
    // two lanes of half the column, 2 px in from either side
    for (const x of [a, b, c]) expect(Math.abs(x.width - (col.width / 2 - 4))).toBeLessThan(1.5);
    expect(Math.abs(a.x - (col.x + 2))).toBeLessThan(1.5);
    expect(Math.abs(c.x - a.x)).toBeLessThan(1);
    expect(Math.abs(b.x - (col.x + col.width / 2 + 2))).toBeLessThan(1.5);
    // 08:00 at the top, 48 px an hour: 10:00 is 96 px down, one hour is 46 px high
    expect(Math.abs(a.y - col.y - 96)).toBeLessThan(1.5);
    expect(Math.abs(a.height - 46)).toBeLessThan(1.5);
    expect(Math.abs(b.y - a.y - 24)).toBeLessThan(1.5);

    // the stripe: own colour, else the list by position among active staff; inactive staff get the first
    const stripe = (id: number) => page.$eval(`.wk-appt[data-id="${id}"]`, (e) => getComputedStyle(e).borderLeftColor);
    expect(await stripe(1)).toBe("rgb(14, 122, 95)");
    expect(await stripe(2)).toBe("rgb(190, 24, 93)");
    expect(await stripe(3)).toBe("rgb(147, 51, 234)");
    expect(await stripe(5)).toBe("rgb(14, 122, 95)");

    expect(await page.innerText('.wk-appt[data-id="3"] .wk-l1')).toBe("11:00 (adsız)");
    expect(await page.innerText('.wk-appt[data-id="2"] .wk-l2')).toBe("Boya · Zeynep");
    expect(await page.getAttribute('.wk-appt[data-id="2"]', "title")).toBe("10:30–11:30 Boya · Mehmet Kaya");
    // the cancelled one is neither drawn nor counted
    expect(await page.locator('.wk-appt[data-id="6"]').count()).toBe(0);
    expect(await page.innerText(`.wk-head[data-date="${dateOf(2)}"] .small`)).toBe(" · 2");
    expect(await page.innerText(`.wk-head[data-date="${tue}"] .small`)).toBe(" · 3");
    // Sunday by weekday, Friday by date; an open day has its white band
    const closed = await page.$$eval(".wk-day", (els) => els.map((e) => e.classList.contains("closed")));
    expect(closed).toEqual([false, false, false, false, true, false, true]);
    expect(await page.locator(`.wk-day[data-date="${dateOf(5)}"] .wk-band`).count()).toBe(1);
    expect(await page.locator(".wk-hour").first().innerText()).toBe("08:00");
    expect(await page.locator(".wk-hour").last().innerText()).toBe("17:00");

    await page.locator("#week").screenshot({ path: resolve(SHOTS, "calendar-week.png") });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.locator("#week").screenshot({ path: resolve(SHOTS, "calendar-week-dark.png") });
    expect(g.errors).toEqual([]);
    expect(g.outside).toEqual([]);
  });

  it("opens a new appointment at the half hour under a double-click", async () => {
    const { page } = await openCalendar();
    const thu = await box(page, `.wk-day[data-date="${dateOf(3)}"]`);
    await page.mouse.dblclick(thu.x + thu.width / 2, thu.y + 100);
    await page.waitForSelector(".modal");
    expect(await page.innerText(".modal h2")).toBe("Yeni randevu");
    expect(await page.inputValue("#ed-date")).toBe(dateOf(3));
    expect(await page.inputValue("#ed-time")).toBe("10:00");
    // a double-click on an appointment is its own click, not a new one
    await page.click("#ed-close");
    await page.dblclick('.wk-appt[data-id="1"]');
    expect(await page.innerText(".modal h2")).toBe("Randevuyu düzenle");
  });

  it("moves by weeks and asks the engine for each", async () => {
    const { page } = await openCalendar();
    const first = lastArgs("appt:list");
    expect(first[0]).toBe(thisMonday().getTime());
    await page.click("#week-next");
    await expect.poll(() => lastArgs("appt:list")[0]).not.toBe(first[0]);
    const next = lastArgs("appt:list");
    const monday = new Date(next[0]);
    expect([monday.getDay(), monday.getHours()]).toEqual([1, 0]);
    expect(new Date(next[1]).getDay()).toBe(1);
    await page.waitForSelector(".wk-appt", { state: "detached" });
    await page.click("#week-now");
    await page.waitForSelector(".wk-appt");
    expect(lastArgs("appt:list")).toEqual(first);

    // the agent booked something: the week is asked again
    const asked = called("appt:list").length;
    fx.state.appts.push({ ...fx.state.appts[0], id: 50, start_at: weekAt(3, 15), end_at: weekAt(3, 16) });
    engine.emit("appointment", { jid: "905551112233@s.whatsapp.net" });
    await page.waitForSelector('.wk-appt[data-id="50"]');
    expect(called("appt:list").length).toBeGreaterThan(asked);
  });
});

describe("editor", () => {
  it("sends the form with start_at null for a date it cannot read, numbers for ids", async () => {
    const { page } = await openCalendar();
    await page.click("#appt-new");
    await page.fill("#ed-name", "Selin");
    await page.fill("#ed-phone", "+90 555 000 11 22");
    await page.selectOption("#ed-service", "2");
    await page.selectOption("#ed-staff", "11");
    await page.fill("#ed-date", "10.11.2026");
    await page.fill("#ed-time", "14:00");
    await page.click("#ed-save");
    await page.waitForSelector(".modal", { state: "detached" });
    expect(lastArgs("appt:save")).toEqual([
      {
        customer_name: "Selin",
        phone: "+90 555 000 11 22",
        service_id: 2,
        service_name: "",
        staff_id: 11,
        date: "10.11.2026",
        time: "14:00",
        duration: 90,
        note: "",
        status: "onayli",
        start_at: null,
        force: false,
      },
    ]);
  });

  it("edits a stored appointment: row fields kept, status from the buttons, slots fill the time", async () => {
    const { page } = await openCalendar();
    await page.click('.wk-appt[data-id="1"]');
    expect(await page.innerText(".modal .small.muted")).toBe("WhatsApp'tan temsilci aldı · +905551112233");
    expect(await page.inputValue("#ed-duration")).toBe("60");
    await page.click("#ed-slots-btn");
    await page.click('#ed-slots .slot:text-is("14:00")');
    expect(await page.inputValue("#ed-time")).toBe("14:00");
    expect(await page.getAttribute('#ed-slots .slot:text-is("14:00")', "class")).toContain("primary");
    expect(lastArgs("appt:slots")).toEqual([dateOf(1), 1, 10, 1]);
    await page.click('#ed-status [data-code="geldi"]');
    await page.screenshot({ path: resolve(SHOTS, "calendar-editor.png") });
    await page.click("#ed-save");
    await page.waitForSelector(".modal", { state: "detached" });
    const sent = lastArgs("appt:save")[0];
    expect(sent).toMatchObject({ id: 1, jid: "905551112233@s.whatsapp.net", remind_sent: 1, status: "geldi", time: "14:00", duration: 60, force: false });
    expect(sent.start_at).toBe(weekAt(1, 14, 0));
  });

  it("shows the engine's reason when there are no free times, and hides them on a date change", async () => {
    fx.state.slots = { times: [], reason: "o gün işletme kapalı (tatil/izin)" };
    const { page } = await openCalendar();
    await page.click("#appt-new");
    await page.click("#ed-slots-btn");
    expect(await page.innerText("#ed-slots-reason")).toBe("o gün işletme kapalı (tatil/izin)");
    await page.fill("#ed-date", "2026-11-11");
    expect(await page.locator("#ed-slots-reason").count()).toBe(0);
    fx.state.slots = { times: [], reason: "" };
    await page.click("#ed-slots-btn");
    expect(await page.innerText("#ed-slots-reason")).toBe("boş saat yok");
    await page.fill("#ed-date", "");
    expect(await page.isDisabled("#ed-slots-btn")).toBe(true);
    expect(await page.isDisabled("#ed-save")).toBe(true);
  });

  it("offers Yine de kaydet only for a conflict, and saves again with force", async () => {
    const { page } = await openCalendar();
    fx.state.saveError = "saat anlaşılamadı";
    await page.click('.wk-appt[data-id="2"]');
    await page.click("#ed-save");
    expect(await page.innerText("#ed-error")).toBe("saat anlaşılamadı");
    expect(await page.locator("#ed-force").count()).toBe(0);

    fx.state.saveError = "çakışma: Zeynep bu saatte dolu (R1)";
    await page.click("#ed-save");
    await expect.poll(() => page.locator("#ed-error").textContent()).toBe("çakışma: Zeynep bu saatte dolu (R1)");
    expect(await page.innerText("#ed-force")).toBe("Yine de kaydet");
    const before = called("appt:save").length;
    await page.click("#ed-force");
    await page.waitForSelector(".modal", { state: "detached" });
    expect(called("appt:save").length).toBe(before + 1);
    expect(lastArgs("appt:save")[0]).toMatchObject({ id: 2, force: true });
  });

  it("offers the forced save for a conflict in any language, the conflict shown translated", async () => {
    fx.state.settings.ui_lang = "en";
    fx.state.settings.locale = "en";
    const { page } = await openCalendar();
    fx.state.saveError = "çakışma: Zeynep bu saatte dolu (R1)";
    await page.click('.wk-appt[data-id="2"]');
    await page.click("#ed-save");
    await expect.poll(() => page.locator("#ed-error").textContent()).toBe("conflict: Zeynep is booked at this time (R1)");
    expect(await page.innerText("#ed-force")).toBe("Save anyway");
  });

  it("deletes only after a yes", async () => {
    const { page } = await openCalendar();
    let answer = false;
    page.on("dialog", (d) => (answer ? d.accept() : d.dismiss()));
    await page.click('.wk-appt[data-id="3"]');
    await page.click("#ed-delete");
    await quiet();
    expect(called("appt:delete")).toEqual([]);
    answer = true;
    await page.click("#ed-delete");
    await page.waitForSelector(".modal", { state: "detached" });
    expect(lastArgs("appt:delete")).toEqual([3]);
    await page.waitForSelector('.wk-appt[data-id="3"]', { state: "detached" });
  });
});

describe("list and export", () => {
  it("lists every appointment, marks show-ups and exports around the week", async () => {
    const { page } = await openCalendar();
    await page.click('#view-tabs button:text-is("Liste")');
    const ids = await page.$$eval("#week-list tbody tr", (rows) => rows.map((r) => r.getAttribute("data-id")));
    expect(ids).toEqual(["1", "2", "3", "4", "5", "6"]);
    const row1 = page.locator('#week-list tr[data-id="1"]');
    expect(await row1.locator("td").nth(1).innerText()).toContain("+905551112233 · WhatsApp");
    expect(await row1.locator("td").nth(3).innerText()).toContain("hatırlatıldı");
    expect(await page.locator('#week-list tr[data-id="6"] td').nth(2).innerText()).toBe("Saç kesimi\ntelefonla\niptal etti");
    expect(await page.locator('#week-list tr[data-id="4"] button').allInnerTexts()).toEqual(["Düzenle"]);
    await row1.locator('button:text-is("Geldi")').click();
    await expect.poll(() => lastArgs("appt:setStatus")).toEqual([1, "geldi"]);
    await expect.poll(() => row1.locator("td").nth(3).innerText()).toContain("Geldi");

    await page.click("#ics");
    const ws = thisMonday().getTime();
    // the click's call may not have started yet when the page is first quiet
    await expect.poll(() => lastArgs("appt:exportIcs")).toEqual([ws - 2592000000, ws + 31536000000]);
    await quiet();
    expect(await page.locator("#week-error").count()).toBe(0);
    fx.channels["appt:exportIcs"] = () => {
      throw new Error("dosya yazılamadı");
    };
    await page.click("#ics");
    await expect.poll(() => page.locator("#week-error").textContent()).toBe("dosya yazılamadı");

    await page.click("#week-next");
    await page.waitForSelector('#week-list td:text-is("Bu hafta randevu yok.")');
  });
});

describe("settings tab", () => {
  it("saves the appointments patch without the reminders and hatches a day closed there", async () => {
    const { page } = await openCalendar();
    await page.click('#cal-tabs button:text-is("Randevu ayarları")');
    expect(await page.innerText("#as-reminders")).toBe("Açık · 1 hatırlatma");
    await page.uncheck('tr[data-day="mon"] .day-open');
    expect(await page.locator('tr[data-day="mon"] .day-from').count()).toBe(0);
    await page.fill('tr[data-day="tue"] .day-to', "17:30");
    await page.fill("#as-slot_step", "15");

    // the closed-day field takes four, two and two digits with hyphens, nothing else
    for (const [text, ok] of [["2026-1-5", false], ["2026-12-31x", false], ["2026-13-45", true], ["2026-12-31", true]] as const) {
      await page.fill("#as-closed-input", text);
      expect(await page.isEnabled("#as-closed-add")).toBe(ok);
    }
    await page.click("#as-closed-add");
    await page.fill("#as-closed-input", "2026-12-31");
    await page.click("#as-closed-add");
    await page.fill("#as-closed-input", "2027-01-01");
    await page.click("#as-closed-add");
    expect(await page.locator(".closed-date").count()).toBe(3);
    await page.click('.closed-date:has-text("2026-12-31") a >> nth=0');
    expect(await page.locator(".closed-date").allTextContents()).toEqual(["2027-01-01×"]);

    // the reminders page changed them meanwhile: the tab must not put the old ones back
    fx.state.settings.appointments.reminders = [];
    await page.click("#as-save");
    await page.waitForSelector('.pill.ok:text-is("Kaydedildi")');
    const patch = lastArgs("settings:set")[0];
    expect(Object.keys(patch)).toEqual(["appointments"]);
    expect(patch.appointments).not.toHaveProperty("reminders");
    expect(patch.appointments).not.toHaveProperty("reminder_enabled");
    expect(patch.appointments).toMatchObject({
      slot_step: "15",
      closed_dates: ["2027-01-01"],
      hours: { mon: { open: "08:00", close: "18:00", closed: true }, tue: { open: "08:00", close: "17:30", closed: false } },
    });
    expect(fx.state.settings.appointments.reminders).toEqual([]);

    await page.fill("#as-capacity", "2");
    expect(await page.locator('.pill.ok:text-is("Kaydedildi")').count()).toBe(0);
    await page.click('#cal-tabs button:text-is("Takvim")');
    const closed = await page.$$eval(".wk-day", (els) => els.map((e) => e.classList.contains("closed")));
    expect(closed[0]).toBe(true);
  });

  it("adds staff with the next colour and lists their services", async () => {
    const { page } = await openCalendar();
    await page.click('#cal-tabs button:text-is("Randevu ayarları")');
    await page.screenshot({ path: resolve(SHOTS, "calendar-settings.png"), fullPage: true });
    const cells = await page.locator("#as-staff .staff-services").allInnerTexts();
    expect(cells).toEqual(["Saç kesimi", "Tüm hizmetler", ""]);
    const bg = await page.locator("#as-staff .staff-pill").evaluateAll((els) => els.map((e) => getComputedStyle(e).backgroundColor));
    expect(bg).toEqual(["rgb(14, 122, 95)", "rgb(190, 24, 93)", "rgb(147, 51, 234)"]);

    expect(await page.isDisabled("#staff-add")).toBe(true);
    await page.fill("#staff-name", "Derya");
    await page.check('#as-staff input[data-service="2"]');
    await page.check('#as-staff input[data-service="1"]');
    await page.click("#staff-add");
    await expect.poll(() => lastArgs("staff:save")).toEqual([{ name: "Derya", service_ids: [2, 1], color: "#c2410c" }]);
    await expect.poll(() => page.locator("#as-staff .staff-pill").count()).toBe(4);
    expect(await page.inputValue("#staff-name")).toBe("");

    // a name of blanks is no name: nothing to add, for a service as for staff
    await page.fill("#svc-name", "  ");
    expect(await page.isDisabled("#svc-add")).toBe(true);
    await page.fill("#staff-name", " \t ");
    expect(await page.isDisabled("#staff-add")).toBe(true);
    await page.fill("#svc-name", "Fön");
    await page.click("#svc-add");
    await expect.poll(() => lastArgs("services:save")).toEqual([{ name: "Fön", duration: 30, price: "" }]);
    await expect.poll(() => page.locator("#as-services tbody tr").count()).toBe(4);

    await page.click('#as-services tr[data-id="1"] button');
    await expect.poll(() => lastArgs("services:delete")).toEqual([1]);
    await expect.poll(() => page.locator('#as-services tr[data-id="1"]').count()).toBe(0);
  });

  it("opens on the settings tab while booking is off, with the warning on the calendar tab", async () => {
    fx.state.settings.appointments.enabled = false;
    const { page } = await openCalendar(false);
    expect(called("appt:list")).toEqual([]);
    expect(await page.getAttribute('#cal-tabs button:text-is("Randevu ayarları")', "class")).toBe("on");
    await page.click('#cal-tabs button:text-is("Takvim")');
    expect(await page.innerText(".notice.warn")).toContain("WhatsApp'tan randevu alma kapalı.");
  });
});
