import { describe, expect, it } from "vitest";
import {
  addDays,
  clickMinutes,
  dayClosed,
  formOf,
  formStart,
  icsRange,
  layoutLanes,
  savePayload,
  shownHours,
  staffColor,
  weekStart,
} from "./calendar-logic";
import { nameGiven, settingsPatch } from "./apptsettings";

const at = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi).getTime();
const appt = (start: number, end: number, extra: Record<string, unknown> = {}) => ({ start_at: start, end_at: end, status: "onayli", ...extra });

describe("week", () => {
  it("starts on Monday at local midnight for every day of a year, clock changes included", () => {
    for (let d = new Date(2026, 0, 1, 13, 45); d.getFullYear() === 2026; d = addDays(d, 1)) {
      const ws = weekStart(d);
      expect([ws.getDay(), ws.getHours(), ws.getMinutes()]).toEqual([1, 0, 0]);
      const back = (d.getTime() - ws.getTime()) / 86400e3;
      expect(back).toBeGreaterThanOrEqual(0);
      expect(back).toBeLessThan(7.05);
      const next = addDays(ws, 7);
      expect([next.getDay(), next.getHours()]).toEqual([1, 0]);
    }
  });

  it("treats Sunday as the end of the week, not its start", () => {
    expect(weekStart(new Date(2026, 10, 15, 23, 59)).getTime()).toBe(at(2026, 11, 9));
    expect(weekStart(new Date(2026, 10, 16, 0, 0)).getTime()).toBe(at(2026, 11, 16));
  });

  it("exports 30 days before to 365 days after the week's start", () => {
    const ws = at(2026, 11, 9);
    expect(icsRange(ws)).toEqual([ws - 30 * 86400e3, ws + 365 * 86400e3]);
  });
});

describe("shown hours", () => {
  const weekdaysOpen = {
    mon: { open: "09:00", close: "16:00" },
    tue: { open: "08:30", close: "16:00" },
    sat: { open: "10:00", close: "16:45" },
    sun: { open: "07:00", close: "22:00", closed: true },
  };
  it.each([
    ["opening hours of open days; a closed day does not count", weekdaysOpen, [], { first: 8, last: 17 }],
    ["all closed, nothing booked", { mon: { open: "09:00", close: "18:00", closed: true } }, [], { first: 9, last: 18 }],
    ["no hours at all", undefined, [], { first: 9, last: 18 }],
    ["an evening appointment widens to the hour after its end", { mon: { open: "09:00", close: "18:00" } }, [appt(at(2026, 11, 9, 19, 30), at(2026, 11, 9, 20, 15))], { first: 9, last: 21 }],
    ["an end on the full hour adds no hour", { mon: { open: "09:00", close: "18:00" } }, [appt(at(2026, 11, 9, 18), at(2026, 11, 9, 19))], { first: 9, last: 19 }],
    ["a cancelled early appointment still widens", { mon: { open: "09:00", close: "18:00" } }, [appt(at(2026, 11, 9, 7, 40), at(2026, 11, 9, 8), { status: "iptal" })], { first: 7, last: 18 }],
    ["missing minutes count as 0", { mon: { open: "9", close: "17:" } }, [], { first: 9, last: 17 }],
  ])("%s", (_name, hours, appts, want) => {
    expect(shownHours(hours as any, appts)).toEqual(want);
  });

  it("hatches a day closed by weekday, by missing hours or by a closed date", () => {
    const hours = { mon: { open: "09:00", close: "18:00" }, tue: { open: "09:00", close: "18:00", closed: true } };
    const mon = new Date(2026, 10, 9);
    expect(dayClosed(mon, hours, [])).toBe(false);
    expect(dayClosed(mon, hours, ["2026-11-09"])).toBe(true);
    expect(dayClosed(mon, hours, ["2026-11-09 bayram"])).toBe(true);
    expect(dayClosed(mon, hours, ["2026-11-1"])).toBe(false);
    expect(dayClosed(addDays(mon, 1), hours, [])).toBe(true);
    expect(dayClosed(addDays(mon, 2), hours, [])).toBe(true);
  });
});

describe("lanes", () => {
  const h = (hh: number, mm = 0) => hh * 60 + mm;
  const lay = (items: [string, number, number][]) =>
    Object.fromEntries(
      layoutLanes(items.map(([id, start, end]) => ({ id, start, end }))).map((p) => [p.item.id, [p.lane, p.share]]),
    );

  it.each([
    ["a chain of three overlaps shares two lanes", [["a", h(10), h(11)], ["b", h(10, 30), h(11, 30)], ["c", h(11), h(12)]], { a: [0, 2], b: [1, 2], c: [0, 2] }],
    ["touching appointments are separate groups", [["a", h(9), h(10)], ["b", h(10), h(11)]], { a: [0, 1], b: [0, 1] }],
    ["a long one first, whatever the input order", [["short", h(9), h(9, 30)], ["long", h(9), h(12)], ["later", h(11), h(11, 30)]], { long: [0, 2], short: [1, 2], later: [1, 2] }],
    ["three at once, then a lone one", [["a", h(9), h(10)], ["b", h(9), h(10)], ["c", h(9), h(10)], ["d", h(14), h(15)]], { a: [0, 3], b: [1, 3], c: [2, 3], d: [0, 1] }],
  ])("%s", (_name, items, want) => {
    expect(lay(items as [string, number, number][])).toEqual(want);
  });
});

describe("double-click time", () => {
  it.each([
    [8, 100, 10 * 60],
    [8, 0, 8 * 60],
    [8, 23.9, 8 * 60],
    [8, 24, 8 * 60 + 30],
    [9, 47, 9 * 60 + 30],
  ])("grid from %d:00, %d px down", (first, y, want) => {
    expect(clickMinutes(first, y)).toBe(want);
  });
});

describe("staff colour", () => {
  const staff = [{ id: 4, color: "" }, { id: 7, color: "tomato" }, { id: 9 }];
  it.each([
    [4, "#0e7a5f"],
    [7, "tomato"],
    [9, "#9333ea"],
    [0, "#0e7a5f"],
    [55, "#0e7a5f"],
  ])("staff %d", (id, want) => {
    expect(staffColor(id, staff)).toBe(want);
  });
  it("wraps after seven colours", () => {
    const many = Array.from({ length: 9 }, (_, i) => ({ id: i + 1 }));
    expect(staffColor(8, many)).toBe("#0e7a5f");
    expect(staffColor(9, many)).toBe("#2563eb");
  });
});

describe("editor save payload", () => {
  const services = [{ id: 3, name: "Saç", duration: 45, active: 1 }];
  it.each([
    ["2026-11-10", "14:00", at(2026, 11, 10, 14)],
    ["2026-11-10", "9:05", at(2026, 11, 10, 9, 5)],
    ["10.11.2026", "14:00", null],
    ["2026-11-10", "14.00", null],
    ["2026-02-31", "10:00", null],
    ["2026-11-10", "25:00", null],
    ["2026-11", "10:00", null],
  ])("%s %s", (date, time, want) => {
    expect(formStart(date, time)).toBe(want);
  });

  it("takes the duration field, else the chosen service's, and sends numbers", () => {
    const form = { customer_name: "Ayşe", phone: "905551112233", service_id: "3", service_name: "", staff_id: "", date: "2026-11-10", time: "14:00", duration: "", note: "", status: "onayli" };
    expect(savePayload(form, services, false)).toEqual({
      ...form,
      start_at: at(2026, 11, 10, 14),
      service_id: 3,
      staff_id: 0,
      duration: 45,
      force: false,
    });
    expect(savePayload({ ...form, duration: "20" }, services, true)).toMatchObject({ duration: 20, force: true });
    expect(savePayload({ ...form, service_id: 0 }, services, false)).toMatchObject({ duration: 0, service_id: 0 });
  });

  it("keeps a stored row's fields and reads its date, time and minutes", () => {
    const row = { id: 12, jid: "905@s.whatsapp.net", source: "musteri", remind_sent: 1, start_at: at(2026, 11, 10, 9, 30), end_at: at(2026, 11, 10, 10, 15), status: "geldi", staff_id: 2, service_id: 3, customer_name: "A", phone: "", note: "", service_name: "Saç" };
    const form = formOf(row);
    expect(form).toMatchObject({ date: "2026-11-10", time: "09:30", duration: "45", status: "geldi" });
    const out = savePayload({ ...form, time: "11:00" }, services, false);
    expect(out).toMatchObject({ id: 12, jid: "905@s.whatsapp.net", start_at: at(2026, 11, 10, 11), duration: 45, staff_id: 2 });
  });
});

describe("settings tab patch", () => {
  it("never carries the reminders", () => {
    const copy = { enabled: true, slot_step: "15", reminder_enabled: true, reminders: [{ before: 1 }], hours: { mon: { closed: true } } };
    expect(settingsPatch(copy)).toEqual({ appointments: { enabled: true, slot_step: "15", hours: { mon: { closed: true } } } });
  });
});

describe("service and staff names", () => {
  it.each([
    ["Saç kesimi", true],
    ["   ", false],
    ["\t\n", false],
    ["", false],
  ])("%j is a name: %s", (name, want) => {
    expect(nameGiven(name)).toBe(want);
  });
});
