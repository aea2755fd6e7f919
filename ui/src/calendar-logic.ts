// Pure pieces of the calendar page and its settings tab: week arithmetic, the shown hours,
// lanes for overlapping appointments, colours and the editor's save payload.

export type Row = Record<string, any>;

export const HOUR_PX = 48;
export const HALF_PX = HOUR_PX / 2;
// An appointment box lower than this shows its two lines side by side: stacked, the second
// would be cut through the middle.
export const TWO_LINES_PX = 36;

export const weekdays: { key: string; name: string; short: string }[] = [
  { key: "mon", name: "Pazartesi", short: "Pzt" },
  { key: "tue", name: "Salı", short: "Sal" },
  { key: "wed", name: "Çarşamba", short: "Çar" },
  { key: "thu", name: "Perşembe", short: "Per" },
  { key: "fri", name: "Cuma", short: "Cum" },
  { key: "sat", name: "Cumartesi", short: "Cmt" },
  { key: "sun", name: "Pazar", short: "Paz" },
];

export const apptStatuses: { code: string; text: string; tone: string }[] = [
  { code: "onayli", text: "Onaylı", tone: "ok" },
  { code: "geldi", text: "Geldi", tone: "" },
  { code: "gelmedi", text: "Gelmedi", tone: "warn" },
  { code: "iptal", text: "İptal", tone: "bad" },
];

export const staffColors = ["#0e7a5f", "#2563eb", "#9333ea", "#c2410c", "#be185d", "#0891b2", "#4d7c0f"];

// 30 and 365 days of 24 hours around the shown week
export const ICS_BEFORE_MS = 2_592_000_000;
export const ICS_AFTER_MS = 31_536_000_000;

const pad2 = (n: number) => String(n).padStart(2, "0");

export const isActive = (x: Row | null | undefined) => Number(x?.active) > 0;

export function dateText(d: Date): string {
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

export function timeText(d: Date): string {
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export function minutesText(min: number): string {
  return `${pad2(Math.floor(min / 60))}:${pad2(min % 60)}`;
}

// Calendar days, not 24-hour steps, so a clock change inside the week moves nothing.
export function addDays(d: Date, n: number): Date {
  const out = new Date(d.getTime());
  out.setDate(out.getDate() + n);
  return out;
}

// Monday, local midnight, of the week holding d.
export function weekStart(d: Date): Date {
  const day = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  return addDays(day, -((day.getDay() + 6) % 7));
}

export function icsRange(weekStartMs: number): [number, number] {
  return [weekStartMs - ICS_BEFORE_MS, weekStartMs + ICS_AFTER_MS];
}

// "09:30" -> 570; a missing part counts as 0.
export function parseHM(s: unknown): number {
  const [h, m] = String(s ?? "").split(":");
  return (Number(h) || 0) * 60 + (Number(m) || 0);
}

export function hasHours(h: unknown): h is Row {
  return !!h && typeof h === "object" && (String((h as Row).open ?? "") !== "" || String((h as Row).close ?? "") !== "");
}

export function weekdayKey(d: Date): string {
  return weekdays[(d.getDay() + 6) % 7].key;
}

export function dayClosed(d: Date, hours: Row | undefined, closedDates: unknown): boolean {
  const h = hours?.[weekdayKey(d)];
  if (!hasHours(h) || h.closed === true) return true;
  const text = dateText(d);
  return Array.isArray(closedDates) && closedDates.some((c) => String(c).startsWith(text));
}

// The whole hours the grid shows: [first, last).
export function shownHours(hours: Row | undefined, appts: Row[]): { first: number; last: number } {
  let earliest = Infinity;
  let latest = -Infinity;
  for (const { key } of weekdays) {
    const h = hours?.[key];
    if (!hasHours(h) || h.closed === true) continue;
    earliest = Math.min(earliest, parseHM(h.open));
    latest = Math.max(latest, parseHM(h.close));
  }
  for (const a of appts) {
    const s = new Date(Number(a.start_at));
    const e = new Date(Number(a.end_at));
    if (isNaN(s.getTime()) || isNaN(e.getTime())) continue;
    earliest = Math.min(earliest, s.getHours() * 60);
    const onHour = e.getMinutes() === 0 && e.getSeconds() === 0 && e.getMilliseconds() === 0;
    latest = Math.max(latest, (e.getHours() + (onHour ? 0 : 1)) * 60);
  }
  if (!(earliest < latest)) {
    earliest = 9 * 60;
    latest = 18 * 60;
  }
  return { first: Math.floor(earliest / 60), last: Math.ceil(latest / 60) };
}

export interface Placed<T> {
  item: T;
  lane: number;
  share: number;
}

// Side-by-side lanes: a group runs while appointments keep overlapping it; every member of a
// group shares the column by the group's lane count.
export function layoutLanes<T extends { start: number; end: number }>(items: T[]): Placed<T>[] {
  const sorted = [...items].sort((a, b) => a.start - b.start || b.end - a.end);
  const out: Placed<T>[] = [];
  let group: Placed<T>[] = [];
  let groupEnd = -Infinity;
  let lanes: number[] = [];
  const close = () => {
    for (const p of group) p.share = lanes.length;
    group = [];
    lanes = [];
    groupEnd = -Infinity;
  };
  for (const item of sorted) {
    if (group.length && item.start >= groupEnd) close();
    let lane = lanes.findIndex((end) => end <= item.start);
    if (lane < 0) {
      lane = lanes.length;
      lanes.push(item.end);
    } else lanes[lane] = item.end;
    const p = { item, lane, share: 1 };
    group.push(p);
    out.push(p);
    groupEnd = Math.max(groupEnd, item.end);
  }
  close();
  return out;
}

// Minutes after midnight for a double-click `offsetY` pixels below the grid's top.
export function clickMinutes(firstHour: number, offsetY: number): number {
  return firstHour * 60 + 30 * Math.floor(offsetY / HALF_PX);
}

export function staffColor(staffId: unknown, activeStaff: Row[]): string {
  const i = activeStaff.findIndex((s) => Number(s.id) === Number(staffId));
  if (i < 0) return staffColors[0];
  return activeStaff[i].color || staffColors[i % staffColors.length];
}

export function serviceIds(s: Row): number[] {
  let v = s?.service_ids;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      v = [];
    }
  }
  return Array.isArray(v) ? v.map(Number) : [];
}

export const CLOSED_DATE = /^\d{4}-\d{2}-\d{2}$/;

// Local start from the form's texts; null when they do not make a real date and time.
export function formStart(date: string, time: string): number | null {
  const d = String(date).split("-").map(Number);
  const t = String(time).split(":").map(Number);
  if (d.length !== 3 || t.length !== 2 || [...d, ...t].some((n) => !Number.isInteger(n))) return null;
  const [y, mo, day] = d;
  const [h, mi] = t;
  const at = new Date(y, mo - 1, day, h, mi);
  if (isNaN(at.getTime())) return null;
  // 2026-02-31 or 25:00 would roll over into another day: not a time the owner meant
  if (at.getFullYear() !== y || at.getMonth() !== mo - 1 || at.getDate() !== day || at.getHours() !== h || at.getMinutes() !== mi) {
    return null;
  }
  return at.getTime();
}

export interface ApptForm {
  customer_name: string;
  phone: string;
  service_id: number | string;
  service_name: string;
  staff_id: number | string;
  date: string;
  time: string;
  duration: string;
  note: string;
  status: string;
}

export function newForm(activeServices: Row[], date: string, time: string): ApptForm {
  return {
    customer_name: "",
    phone: "",
    service_id: activeServices.length ? Number(activeServices[0].id) : 0,
    service_name: "",
    staff_id: 0,
    date,
    time,
    duration: "",
    note: "",
    status: "onayli",
  };
}

export function formOf(row: Row): ApptForm & Row {
  const s = new Date(Number(row.start_at));
  const ok = !isNaN(s.getTime());
  return {
    ...row,
    customer_name: String(row.customer_name ?? ""),
    phone: String(row.phone ?? ""),
    service_id: row.service_id ?? 0,
    service_name: String(row.service_name ?? ""),
    staff_id: row.staff_id ?? 0,
    date: ok ? dateText(s) : "",
    time: ok ? timeText(s) : "",
    duration: String(Math.round((Number(row.end_at) - Number(row.start_at)) / 60000) || ""),
    note: String(row.note ?? ""),
    status: String(row.status || "onayli"),
  };
}

export function savePayload(form: ApptForm & Row, activeServices: Row[], force: boolean): Row {
  const serviceId = Number(form.service_id) || 0;
  const service = activeServices.find((s) => Number(s.id) === serviceId);
  return {
    ...form,
    start_at: formStart(form.date, form.time),
    service_id: serviceId,
    staff_id: Number(form.staff_id) || 0,
    duration: Number(form.duration) || Number(service?.duration) || 0,
    force,
  };
}
