// The shop of shop.mjs with appointments, services and staff, for the calendar and reminders
// pages. Appointments are placed in the current week (local time), so the page's first week
// shows them.
import { shop } from "./shop.mjs";

const clone = (v) => JSON.parse(JSON.stringify(v));

export const APPT_REMINDER =
  "Merhaba {ad}, {tarih} {saat} için {hizmet} randevunuzu hatırlatırız. Değişiklik veya iptal için bu mesaja yazabilirsiniz 😊";

export function appointmentSettings() {
  const day = (open, close, closed = false) => ({ open, close, closed });
  return {
    enabled: true,
    slot_step: 30,
    min_notice_min: 60,
    horizon_days: 30,
    capacity: 1,
    default_duration: 30,
    hours: {
      mon: day("08:00", "18:00"),
      tue: day("08:00", "18:00"),
      wed: day("08:00", "18:00"),
      thu: day("08:00", "18:00"),
      fri: day("08:00", "18:00"),
      sat: day("10:00", "16:00"),
      sun: day("10:00", "16:00", true),
    },
    closed_dates: [],
    allow_cancel: true,
    notify_owner: true,
    reminder_enabled: true,
    reminders: [{ before: 1, unit: "gun", text: APPT_REMINDER }],
  };
}

export function reminderSettings() {
  return {
    enabled: true,
    quiet_start: 21,
    quiet_end: 9,
    opt_out_line: true,
    steps: [
      { after: 3, unit: "saat", text: "Merhaba {ad}, aklınıza takılan bir soru kaldıysa yardımcı olmaktan memnuniyet duyarım 😊" },
      { after: 1, unit: "gun", text: "Merhaba {ad}, dünkü konuşmamızı hatırlatmak istedim. Devam etmek isterseniz bu mesaja yazmanız yeterli." },
    ],
  };
}

// Monday of the current week, local midnight.
export function thisMonday(now = new Date()) {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
  return d;
}

// Local time on the given day of the current week (0 = Monday).
export function weekAt(dayIndex, h, m = 0) {
  const d = thisMonday();
  d.setDate(d.getDate() + dayIndex);
  d.setHours(h, m, 0, 0);
  return d.getTime();
}

export function calendarShop() {
  const fx = shop();
  const { state, channels } = fx;
  state.settings.appointments = appointmentSettings();
  state.settings.reminders = reminderSettings();
  state.services = [
    { id: 1, name: "Saç kesimi", duration: 45, price: "300 TL", description: "", active: 1, sort: 0 },
    { id: 2, name: "Boya", duration: 90, price: "900 TL", description: "", active: 1, sort: 0 },
    { id: 3, name: "Eski hizmet", duration: 20, price: "", description: "", active: 0, sort: 0 },
  ];
  state.staff = [
    { id: 10, name: "Elif", service_ids: "[1]", color: "", active: 1 },
    { id: 11, name: "Zeynep", service_ids: "[]", color: "#be185d", active: 1 },
    { id: 12, name: "Ayla", service_ids: "[3]", color: "", active: 1 },
    { id: 13, name: "Eski", service_ids: "[]", color: "", active: 0 },
  ];
  const row = (id, day, h1, m1, h2, m2, extra = {}) => ({
    id,
    jid: "",
    customer_name: "Müşteri " + id,
    phone: "",
    service_id: 1,
    service_name: "Saç kesimi",
    staff_id: 0,
    staff_name: "",
    staff_color: "",
    start_at: weekAt(day, h1, m1),
    end_at: weekAt(day, h2, m2),
    status: "onayli",
    source: "isletme",
    note: "",
    reminded: 0,
    remind_sent: 0,
    ...extra,
  });
  // Tuesday: three overlapping ones in two lanes; Wednesday: one of each status
  state.appts = [
    row(1, 1, 10, 0, 11, 0, { customer_name: "Ayşe Yılmaz", staff_id: 10, staff_name: "Elif", phone: "905551112233", source: "musteri", jid: "905551112233@s.whatsapp.net", remind_sent: 1 }),
    row(2, 1, 10, 30, 11, 30, { customer_name: "Mehmet Kaya", staff_id: 11, staff_name: "Zeynep", service_id: 2, service_name: "Boya" }),
    row(3, 1, 11, 0, 12, 0, { customer_name: "", staff_id: 12, staff_name: "Ayla" }),
    row(4, 2, 9, 0, 9, 45, { customer_name: "Geldi Bey", status: "geldi" }),
    row(5, 2, 13, 0, 14, 0, { customer_name: "Gelmedi Hanım", status: "gelmedi", staff_id: 13, staff_name: "Eski" }),
    row(6, 2, 15, 0, 16, 0, { customer_name: "İptal Eden", status: "iptal", note: "telefonla\niptal etti" }),
  ];
  state.slots = { times: ["09:00", "09:30", "14:00"], reason: "" };
  // an error text that appt:save answers (once) instead of saving
  state.saveError = "";
  state.icsAnswer = null;
  let nextId = 100;

  Object.assign(channels, {
    "services:list": () => clone(state.services),
    "staff:list": () => clone(state.staff),
    "appt:list": ([from, to]) => clone(state.appts.filter((a) => a.start_at < to && a.end_at > from)),
    "appt:save": ([obj]) => {
      if (state.saveError && !(obj && obj.force === true)) throw new Error(state.saveError);
      const id = Number(obj.id) || 0;
      if (id) {
        const a = state.appts.find((x) => x.id === id);
        if (a && typeof obj.start_at === "number") {
          a.start_at = obj.start_at;
          a.end_at = obj.start_at + (Number(obj.duration) || 30) * 60000;
        }
        return { changes: 1, lastInsertRowid: id };
      }
      return { changes: 1, lastInsertRowid: nextId++ };
    },
    "appt:slots": () => clone(state.slots),
    "appt:setStatus": ([id, code]) => {
      const a = state.appts.find((x) => x.id === id);
      if (a) a.status = code;
      return { changes: 1 };
    },
    "appt:delete": ([id]) => {
      state.appts = state.appts.filter((x) => x.id !== id);
      return { changes: 1 };
    },
    "appt:exportIcs": () => state.icsAnswer,
    "services:save": ([obj]) => {
      if (!String(obj?.name ?? "").trim()) throw new Error("hizmet adı boş");
      state.services.push({ ...obj, id: nextId++, active: 1, sort: 0, description: "" });
      return { changes: 1 };
    },
    "services:delete": ([id]) => {
      const s = state.services.find((x) => x.id === id);
      if (s) s.active = 0;
      return { changes: 1 };
    },
    "staff:save": ([obj]) => {
      if (!String(obj?.name ?? "").trim()) throw new Error("personel adı boş");
      state.staff.push({ ...obj, service_ids: JSON.stringify(obj.service_ids ?? []), id: nextId++, active: 1 });
      return { changes: 1 };
    },
    "staff:delete": ([id]) => {
      const s = state.staff.find((x) => x.id === id);
      if (s) s.active = 0;
      return { changes: 1 };
    },
  });
  return fx;
}
