import { useRef, useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { useEngineEvent } from "./hooks";
import { localeTag, translate as t } from "./i18n";
import type { PageContext } from "./page";
import { AppointmentSettings } from "./apptsettings";
import {
  HOUR_PX,
  TWO_LINES_PX,
  addDays,
  apptStatuses,
  clickMinutes,
  dateText,
  dayClosed,
  formOf,
  hasHours,
  icsRange,
  isActive,
  layoutLanes,
  minutesText,
  newForm,
  parseHM,
  savePayload,
  shownHours,
  staffColor,
  timeText,
  weekStart,
  weekdayKey,
  weekdays,
  type ApptForm,
  type Row,
} from "./calendar-logic";
import { Field, Modal, Notice, useBusy, useLoader } from "./widgets";

const userOf = (jid: unknown) => String(jid ?? "").split("@")[0];

function StatusPill({ code }: { code: string }) {
  const s = apptStatuses.find((x) => x.code === code);
  return <span class={"pill " + (s ? s.tone : "")}>{s ? t(s.text) : code}</span>;
}

type Target = { row: Row } | { date: string; time: string };

export function CalendarPage({ ctx }: { ctx: PageContext }) {
  const booking = ctx.settings.appointments?.enabled === true;
  const [tab, setTab] = useState(booking ? "cal" : "set");
  const [services, reloadServices] = useLoader<Row[]>(() => apiCall("services:list"));
  const [staff, reloadStaff] = useLoader<Row[]>(() => apiCall("staff:list"));
  if (services === undefined || staff === undefined) return null;
  const activeServices = (Array.isArray(services) ? services : []).filter(isActive);
  const activeStaff = (Array.isArray(staff) ? staff : []).filter(isActive);
  const reloadLists = async () => {
    await Promise.all([reloadServices(), reloadStaff()]);
  };

  return (
    <div class="col" style={{ gap: 14 }}>
      <div class="page-head">
        <div>
          <h1>{t("Takvim ve Randevular")}</h1>
          <div class="sub">{t("Temsilcinin WhatsApp'tan aldığı ve sizin eklediğiniz randevular.")}</div>
        </div>
        <div class="tabs" id="cal-tabs">
          <button class={tab === "cal" ? "on" : ""} onClick={() => setTab("cal")}>
            {t("Takvim")}
          </button>
          <button class={tab === "set" ? "on" : ""} onClick={() => setTab("set")}>
            {t("Randevu ayarları")}
          </button>
        </div>
      </div>
      {tab === "cal" ? (
        <>
          {!booking && (
            <Notice kind="warn">
              {t('WhatsApp\'tan randevu alma kapalı. Takvimi elle kullanabilirsiniz; temsilcinin randevu alması için "Randevu ayarları"ndan açın.')}
            </Notice>
          )}
          <WeekCalendar ctx={ctx} services={activeServices} staff={activeStaff} />
        </>
      ) : (
        <AppointmentSettings ctx={ctx} services={activeServices} staff={activeStaff} reloadLists={reloadLists} />
      )}
    </div>
  );
}

function WeekCalendar({ ctx, services, staff }: { ctx: PageContext; services: Row[]; staff: Row[] }) {
  const [start, setStart] = useState(() => weekStart(new Date()).getTime());
  const [view, setView] = useState<"grid" | "list">("grid");
  const [target, setTarget] = useState<Target | null>(null);
  const [busy, error, run] = useBusy();
  const end = addDays(new Date(start), 7).getTime();
  // an answer for a week no longer shown is dropped (a failing load keeps what is shown)
  const shown = useRef(start);
  shown.current = start;
  const [list, reload] = useLoader<Row[]>(async () => {
    const asked = start;
    const out = await apiCall("appt:list", asked, end);
    if (asked !== shown.current) throw new Error("stale week");
    return out;
  }, [start]);
  useEngineEvent((ev) => {
    if (ev === "appointment") reload();
  });

  const appts = Array.isArray(list) ? list : [];
  const monday = new Date(start);
  const sunday = addDays(monday, 6);
  const label =
    monday.toLocaleDateString(localeTag(), { day: "numeric", month: "long" }) +
    " – " +
    sunday.toLocaleDateString(localeTag(), { day: "numeric", month: "long", year: "numeric" });

  const mark = (id: unknown, code: string) =>
    run(async () => {
      await apiCall("appt:setStatus", id, code);
      await reload();
    });
  const exportIcs = () =>
    run(async () => {
      await apiCall("appt:exportIcs", ...icsRange(start));
    });

  return (
    <div class="card" id="week">
      <div class="row between bar">
        <div class="row">
          <button class="btn sm" id="week-prev" onClick={() => setStart(addDays(monday, -7).getTime())}>
            ‹
          </button>
          <button class="btn sm" id="week-now" onClick={() => setStart(weekStart(new Date()).getTime())}>
            {t("Bu hafta")}
          </button>
          <button class="btn sm" id="week-next" onClick={() => setStart(addDays(monday, 7).getTime())}>
            ›
          </button>
          <b id="week-label">{label}</b>
        </div>
        <div class="row">
          <div class="tabs" id="view-tabs">
            <button class={view === "grid" ? "on" : ""} onClick={() => setView("grid")}>
              {t("Hafta")}
            </button>
            <button class={view === "list" ? "on" : ""} onClick={() => setView("list")}>
              {t("Liste")}
            </button>
          </div>
          <button class="btn" id="ics" title={t("Google Takvim, Outlook veya Apple Takvim'e aktarmak için")} disabled={busy} onClick={exportIcs}>
            {t("Takvim dosyası (.ics)")}
          </button>
          <button class="btn primary" id="appt-new" onClick={() => setTarget({ date: dateText(new Date()), time: "" })}>
            {"+ " + t("Randevu")}
          </button>
        </div>
      </div>
      {error && (
        <p class="err" id="week-error">
          {error}
        </p>
      )}
      {view === "grid" ? (
        <WeekGrid ctx={ctx} start={monday} appts={appts} staff={staff} onOpen={setTarget} />
      ) : (
        <WeekList appts={appts} busy={busy} onMark={mark} onOpen={(row) => setTarget({ row })} />
      )}
      <p class="small muted mt mb0">{t("Boş bir alana çift tıklayarak o saate randevu ekleyebilirsiniz. Renkli şerit personeli gösterir.")}</p>
      {target && (
        <AppointmentEditor
          target={target}
          services={services}
          staff={staff}
          onClose={() => setTarget(null)}
          onSaved={async () => {
            await reload();
            setTarget(null);
          }}
        />
      )}
    </div>
  );
}

function WeekGrid({
  ctx,
  start,
  appts,
  staff,
  onOpen,
}: {
  ctx: PageContext;
  start: Date;
  appts: Row[];
  staff: Row[];
  onOpen: (t: Target) => void;
}) {
  const settings = ctx.settings.appointments ?? {};
  const hours = settings.hours as Row | undefined;
  const { first, last } = shownHours(hours, appts);
  const height = (last - first) * HOUR_PX;
  const today = dateText(new Date());
  const days = weekdays.map((_, i) => addDays(start, i));
  const hourList = Array.from({ length: last - first }, (_, i) => first + i);

  return (
    <div class="wk" dir="ltr" id="week-grid">
      <div class="wk-corner" />
      {days.map((d, i) => {
        const drawn = dayAppts(appts, d);
        return (
          <div class={"wk-head" + (dateText(d) === today ? " today" : "")} data-date={dateText(d)}>
            <bdi>{t(weekdays[i].short) + " " + d.getDate()}</bdi>
            <span class="small muted">{" · " + drawn.length}</span>
          </div>
        );
      })}
      <div class="wk-hours" style={{ height }}>
        {hourList.map((h) => (
          <div class="wk-hour" style={{ top: (h - first) * HOUR_PX }}>
            {String(h).padStart(2, "0") + ":00"}
          </div>
        ))}
      </div>
      {days.map((d) => {
        const closed = dayClosed(d, hours, settings.closed_dates);
        const h = hours?.[weekdayKey(d)];
        const open = !closed && hasHours(h) ? [parseHM(h.open), parseHM(h.close)] : null;
        const placed = layoutLanes(
          dayAppts(appts, d).map((a) => ({ a, start: Number(a.start_at), end: Number(a.end_at) })),
        );
        return (
          <div
            class={"wk-day" + (closed ? " closed" : "")}
            data-date={dateText(d)}
            style={{ height }}
            onDblClick={(e) => {
              if (e.target !== e.currentTarget && !(e.target as Element).classList.contains("wk-band")) return;
              const rect = (e.currentTarget as HTMLElement).getBoundingClientRect();
              onOpen({ date: dateText(d), time: minutesText(clickMinutes(first, e.clientY - rect.top)) });
            }}
          >
            {open && (
              <div class="wk-band" style={{ top: (open[0] / 60 - first) * HOUR_PX, height: ((open[1] - open[0]) / 60) * HOUR_PX }} />
            )}
            {hourList.slice(1).map((h) => (
              <div class="wk-line" style={{ top: (h - first) * HOUR_PX }} />
            ))}
            {placed.map(({ item: { a, start: s, end: e }, lane, share }) => {
              const sd = new Date(s);
              const top = (sd.getHours() + sd.getMinutes() / 60 + sd.getSeconds() / 3600 - first) * HOUR_PX;
              const boxH = Math.max(20, ((e - s) / 3600000) * HOUR_PX - 2);
              const w = 100 / share;
              const name = a.customer_name || t("(adsız)");
              return (
                <div
                  class={"wk-appt st-" + String(a.status) + (boxH < TWO_LINES_PX ? " wk-short" : "")}
                  data-id={a.id}
                  title={`${timeText(sd)}–${timeText(new Date(e))} ${a.service_name ?? ""} · ${name}`}
                  style={{
                    top,
                    height: boxH,
                    left: `calc(${lane * w}% + 2px)`,
                    width: `calc(${w}% - 4px)`,
                    borderLeftColor: staffColor(a.staff_id, staff),
                  }}
                  onClick={() => onOpen({ row: a })}
                >
                  <div class="wk-l1">
                    <b>{timeText(sd)}</b> <bdi>{name}</bdi>
                  </div>
                  <div class="wk-l2 small">
                    <bdi>{String(a.service_name ?? "")}</bdi>
                    {a.staff_name ? (
                      <>
                        {" · "}
                        <bdi>{a.staff_name}</bdi>
                      </>
                    ) : null}
                  </div>
                </div>
              );
            })}
          </div>
        );
      })}
    </div>
  );
}

// Appointments drawn in the column of day d: those starting that day, cancelled ones left out.
function dayAppts(appts: Row[], d: Date): Row[] {
  const from = d.getTime();
  const to = addDays(d, 1).getTime();
  return appts.filter((a) => a.status !== "iptal" && Number(a.start_at) >= from && Number(a.start_at) < to);
}

function WeekList({
  appts,
  busy,
  onMark,
  onOpen,
}: {
  appts: Row[];
  busy: boolean;
  onMark: (id: unknown, code: string) => void;
  onOpen: (row: Row) => void;
}) {
  return (
    <table id="week-list">
      <thead>
        <tr>
          <th>{t("Zaman")}</th>
          <th>{t("Müşteri")}</th>
          <th>{t("Hizmet")}</th>
          <th>{t("Durum")}</th>
          <th />
        </tr>
      </thead>
      <tbody>
        {appts.map((a) => {
          const s = new Date(Number(a.start_at));
          const day = s.toLocaleDateString(localeTag(), { weekday: "short", day: "2-digit", month: "2-digit" });
          return (
            <tr data-id={a.id}>
              <td class="small" style={{ whiteSpace: "nowrap" }}>
                <bdi>{day}</bdi> <bdi dir="ltr">{`${timeText(s)}–${timeText(new Date(Number(a.end_at)))}`}</bdi>
              </td>
              <td>
                <bdi>{a.customer_name}</bdi>
                <br />
                <span class="small muted">
                  {a.phone ? <bdi dir="ltr" class="wl-phone">{"+" + a.phone}</bdi> : ""}
                  {a.source === "musteri" ? " · WhatsApp" : ""}
                </span>
              </td>
              <td>
                <bdi>{a.service_name}</bdi>
                {(a.staff_name || a.note) && (
                  <div class="small muted keep-lines">
                    {a.staff_name && (
                      <div>
                        <bdi>{a.staff_name}</bdi>
                      </div>
                    )}
                    {a.note && (
                      <div>
                        <bdi>{a.note}</bdi>
                      </div>
                    )}
                  </div>
                )}
              </td>
              <td>
                <StatusPill code={String(a.status)} />
                {Number(a.remind_sent) > 0 && <div class="small muted">{t("hatırlatıldı")}</div>}
              </td>
              <td style={{ whiteSpace: "nowrap" }}>
                <div class="row">
                  {a.status === "onayli" && (
                    <>
                      <button class="btn sm" disabled={busy} onClick={() => onMark(a.id, "geldi")}>
                        {t("Geldi")}
                      </button>
                      <button class="btn sm" disabled={busy} onClick={() => onMark(a.id, "gelmedi")}>
                        {t("Gelmedi")}
                      </button>
                    </>
                  )}
                  <button class="btn sm" onClick={() => onOpen(a)}>
                    {t("Düzenle")}
                  </button>
                </div>
              </td>
            </tr>
          );
        })}
        {appts.length === 0 && (
          <tr>
            <td colSpan={5} class="muted">
              {t("Bu hafta randevu yok.")}
            </td>
          </tr>
        )}
      </tbody>
    </table>
  );
}

function AppointmentEditor({
  target,
  services,
  staff,
  onClose,
  onSaved,
}: {
  target: Target;
  services: Row[];
  staff: Row[];
  onClose: () => void;
  onSaved: () => Promise<void>;
}) {
  const stored = "row" in target ? target.row : null;
  const [form, setForm] = useState<ApptForm & Row>(() =>
    stored ? formOf(stored) : newForm(services, (target as { date: string }).date, (target as { time: string }).time),
  );
  const [slots, setSlots] = useState<{ times: string[]; reason: string } | null>(null);
  const [busy, error, run, setError, rawError] = useBusy();
  const set = (patch: Partial<ApptForm>) => setForm((f) => ({ ...f, ...patch }));
  const val = (e: Event) => (e.currentTarget as HTMLInputElement).value;
  const service = services.find((s) => Number(s.id) === Number(form.service_id));

  const save = (force: boolean) =>
    run(async () => {
      await apiCall("appt:save", savePayload(form, services, force));
      await onSaved();
    });
  const showSlots = () =>
    run(async () => {
      const out = await apiCall("appt:slots", form.date, Number(form.service_id) || 0, Number(form.staff_id) || 0, Number(stored?.id) || 0);
      setSlots({ times: Array.isArray(out?.times) ? out.times.map(String) : [], reason: String(out?.reason ?? "") });
    });
  const remove = () =>
    run(async () => {
      if (!(await window.api.confirm(t('Randevu kalıcı olarak silinsin mi? (İptal için durumu "İptal" yapın.)')))) return;
      await apiCall("appt:delete", stored?.id);
      await onSaved();
    });

  return (
    <Modal onClose={onClose}>
      <div class="appt-editor col" style={{ gap: 12 }}>
        <div>
          <h2 class="mb0">{stored ? t("Randevuyu düzenle") : t("Yeni randevu")}</h2>
          {stored?.source === "musteri" && (
            <div class="small muted">
              {t("WhatsApp'tan temsilci aldı")}
              {stored.jid ? (
                <>
                  {" · "}
                  <bdi dir="ltr">{"+" + userOf(stored.jid)}</bdi>
                </>
              ) : null}
            </div>
          )}
        </div>
        <div class="grid g2">
          <Field label={t("Müşteri adı")}>
            <input id="ed-name" value={form.customer_name} onInput={(e) => set({ customer_name: val(e) })} />
          </Field>
          <Field label={t("Telefon")} hint={t("905xxxxxxxxx — hatırlatma WhatsApp'tan bu numaraya gider")}>
            <input id="ed-phone" value={form.phone} onInput={(e) => set({ phone: val(e) })} />
          </Field>
        </div>
        <div class="grid g2">
          <Field label={t("Hizmet")}>
            {services.length ? (
              <select id="ed-service" value={String(form.service_id)} onChange={(e) => set({ service_id: Number(val(e)), duration: "" })}>
                {services.map((s) => (
                  <option value={String(s.id)}>{`${s.name} (${s.duration} ${t("dk")})`}</option>
                ))}
              </select>
            ) : (
              <input id="ed-service-name" placeholder={t("Randevu")} value={form.service_name} onInput={(e) => set({ service_name: val(e) })} />
            )}
          </Field>
          {staff.length > 0 && (
            <Field label={t("Personel")}>
              <select id="ed-staff" value={String(form.staff_id)} onChange={(e) => set({ staff_id: Number(val(e)) })}>
                <option value="0">{t("Otomatik ata")}</option>
                {staff.map((s) => (
                  <option value={String(s.id)}>{s.name}</option>
                ))}
              </select>
            </Field>
          )}
        </div>
        <div class="grid g3">
          <Field label={t("Tarih")}>
            <input
              id="ed-date"
              placeholder="2026-11-10"
              value={form.date}
              onInput={(e) => {
                set({ date: val(e) });
                setSlots(null);
              }}
            />
          </Field>
          <Field label={t("Saat")}>
            <input id="ed-time" placeholder="14:00" value={form.time} onInput={(e) => set({ time: val(e) })} />
          </Field>
          <Field label={t("Süre (dk)")}>
            <input
              id="ed-duration"
              type="number"
              placeholder={service ? String(service.duration) : ""}
              value={form.duration}
              onInput={(e) => set({ duration: val(e) })}
            />
          </Field>
        </div>
        <div class="row" id="ed-slots">
          <button class="btn sm" id="ed-slots-btn" disabled={busy || !form.date} onClick={showSlots}>
            {t("Boş saatleri göster")}
          </button>
          {slots &&
            (slots.times.length ? (
              slots.times.map((x) => (
                <button class={"btn sm slot" + (x === form.time ? " primary" : "")} onClick={() => set({ time: x })}>
                  {x}
                </button>
              ))
            ) : (
              <span class="small muted" id="ed-slots-reason">
                {slots.reason || t("boş saat yok")}
              </span>
            ))}
        </div>
        <Field label={t("Not")}>
          <textarea id="ed-note" rows={2} value={form.note} onInput={(e) => set({ note: val(e) })} />
        </Field>
        {stored && (
          <div class="row" id="ed-status">
            <span>{t("Durum")}:</span>
            {apptStatuses.map((s) => (
              <button class={"btn sm" + (form.status === s.code ? " primary" : "")} data-code={s.code} onClick={() => set({ status: s.code })}>
                {t(s.text)}
              </button>
            ))}
          </div>
        )}
        {error && (
          <Notice kind="bad">
            <span id="ed-error">{error}</span>
            {rawError.startsWith("çakışma") && (
              <>
                {" — "}
                <button
                  class="link-btn"
                  id="ed-force"
                  onClick={() => {
                    setError("");
                    save(true);
                  }}
                >
                  {t("Yine de kaydet")}
                </button>
              </>
            )}
          </Notice>
        )}
        <div class="row between">
          <div class="row">
            <button class="btn primary" id="ed-save" disabled={busy || !form.date || !form.time} onClick={() => save(false)}>
              {t("Kaydet")}
            </button>
            <button class="btn" id="ed-close" onClick={onClose}>
              {t("Kapat")}
            </button>
          </div>
          {stored && (
            <button class="btn danger" id="ed-delete" disabled={busy} onClick={remove}>
              {t("Sil")}
            </button>
          )}
        </div>
      </div>
    </Modal>
  );
}
