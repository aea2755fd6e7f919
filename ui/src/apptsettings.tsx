import { useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { translate as t } from "./i18n";
import type { PageContext } from "./page";
import { CLOSED_DATE, serviceIds, staffColors, weekdays, type Row } from "./calendar-logic";
import { Field, Toggle, useBusy } from "./widgets";

const clone = (v: unknown) => JSON.parse(JSON.stringify(v ?? {}));

// The reminders belong to the reminders page: this tab never sends them.
// A name of blanks is no name: the engine refuses it.
export const nameGiven = (name: string) => name.trim() !== "";

export function settingsPatch(copy: Row): Row {
  const { reminders: _r, reminder_enabled: _e, ...rest } = copy;
  return { appointments: rest };
}

export function AppointmentSettings({
  ctx,
  services,
  staff,
  reloadLists,
}: {
  ctx: PageContext;
  services: Row[];
  staff: Row[];
  reloadLists: () => Promise<void>;
}) {
  const [copy, setCopy] = useState<Row>(() => clone(ctx.settings.appointments));
  const [saved, setSaved] = useState(false);
  const [newService, setNewService] = useState({ name: "", duration: "30", price: "" });
  const [newStaff, setNewStaff] = useState<{ name: string; service_ids: number[] }>({ name: "", service_ids: [] });
  const [closedText, setClosedText] = useState("");
  const [busy, error, run] = useBusy();

  const change = (patch: Row) => {
    setCopy((c) => ({ ...c, ...patch }));
    setSaved(false);
  };
  const changeDay = (key: string, patch: Row) => {
    setCopy((c) => ({ ...c, hours: { ...(c.hours ?? {}), [key]: { ...(c.hours?.[key] ?? {}), ...patch } } }));
    setSaved(false);
  };
  const val = (e: Event) => (e.currentTarget as HTMLInputElement).value;
  const checked = (e: Event) => (e.currentTarget as HTMLInputElement).checked;
  const closedDates: string[] = Array.isArray(copy.closed_dates) ? copy.closed_dates.map(String) : [];
  const reminderCount = Array.isArray(copy.reminders) ? copy.reminders.length : 0;

  const save = () =>
    run(async () => {
      await apiCall("settings:set", settingsPatch(copy));
      await ctx.reload();
      setSaved(true);
    });
  const addService = () =>
    run(async () => {
      await apiCall("services:save", { ...newService, name: newService.name.trim(), duration: Number(newService.duration) || 0 });
      setNewService({ name: "", duration: "30", price: "" });
      await reloadLists();
    });
  const addStaff = () =>
    run(async () => {
      await apiCall("staff:save", { ...newStaff, name: newStaff.name.trim(), color: staffColors[staff.length % staffColors.length] });
      setNewStaff({ name: "", service_ids: [] });
      await reloadLists();
    });
  const remove = (ch: string, id: unknown) =>
    run(async () => {
      await apiCall(ch, id);
      await reloadLists();
    });

  const numberField = (key: string, label: string, hint?: string) => (
    <Field label={t(label)} hint={hint ? t(hint) : undefined}>
      <input type="number" id={"as-" + key} value={String(copy[key] ?? "")} onInput={(e) => change({ [key]: val(e) })} />
    </Field>
  );

  return (
    <div class="col" style={{ gap: 14 }} id="appt-settings">
      <div class="card">
        <div class="row between">
          <h2 class="mb0">{t("WhatsApp'tan randevu")}</h2>
          <Toggle checked={copy.enabled === true} onChange={(v) => change({ enabled: v })} label={copy.enabled === true ? t("Açık") : t("Kapalı")} />
        </div>
        <p class="small muted mt">
          {t("Açıkken temsilci müşteriye boş saatleri söyler, özet yazıp onay ister, onaydan sonra randevuyu takvime kaydeder. İptal ve saat değişikliğini de yapabilir. Müsaitliği hiçbir zaman tahmin etmez; her seferinde takvime bakar.")}
        </p>
        <div class="grid g4">
          {numberField("slot_step", "Saat aralığı (dk)", "Önerilen başlangıç saatleri")}
          {numberField("min_notice_min", "En az kaç dk önceden")}
          {numberField("horizon_days", "En fazla kaç gün ileri")}
          {numberField("capacity", "Aynı saatte kaç randevu", "Personel tanımlıysa kullanılmaz")}
        </div>
        <div class="col mt">
          <label class="row">
            <input type="checkbox" id="as-allow_cancel" checked={copy.allow_cancel !== false} onChange={(e) => change({ allow_cancel: checked(e) })} />
            <span>
              {t("Temsilci iptal ve saat değişikliği yapabilsin")} <span class="small muted">{t("(kapalıysa bu istekler size devredilir)")}</span>
            </span>
          </label>
          <label class="row">
            <input type="checkbox" id="as-notify_owner" checked={copy.notify_owner !== false} onChange={(e) => change({ notify_owner: checked(e) })} />
            <span>{t("Yeni / iptal / değişen randevuyu kendi WhatsApp'ıma bildir")}</span>
          </label>
        </div>
      </div>

      <div class="card">
        <h2>{t("Çalışma saatleri")}</h2>
        <table id="as-hours">
          <tbody>
            {weekdays.map(({ key, name }) => {
              const h = copy.hours?.[key] ?? {};
              const open = h.closed !== true;
              return (
                <tr data-day={key}>
                  <td>
                    <b>{t(name)}</b>
                  </td>
                  <td>
                    <label class="row">
                      <input type="checkbox" class="day-open" checked={open} onChange={(e) => changeDay(key, { closed: !checked(e) })} />
                      <span>{open ? t("Açık") : t("Kapalı")}</span>
                    </label>
                  </td>
                  <td>
                    {open && (
                      <div class="row">
                        <input class="day-from" style={{ width: 90 }} value={String(h.open ?? "")} onInput={(e) => changeDay(key, { open: val(e) })} />
                        {" – "}
                        <input class="day-to" style={{ width: 90 }} value={String(h.close ?? "")} onInput={(e) => changeDay(key, { close: val(e) })} />
                      </div>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        <h3 class="mt">{t("Kapalı günler (tatil, izin)")}</h3>
        <div class="row" id="as-closed">
          {closedDates.map((d) => (
            <span class="pill closed-date">
              {d}
              <a
                href="#"
                onClick={(e) => {
                  e.preventDefault();
                  change({ closed_dates: closedDates.filter((x) => x !== d) });
                }}
              >
                ×
              </a>
            </span>
          ))}
          <input id="as-closed-input" style={{ width: 130 }} placeholder="2026-12-31" value={closedText} onInput={(e) => setClosedText(val(e))} />
          <button
            class="btn sm"
            id="as-closed-add"
            disabled={!CLOSED_DATE.test(closedText)}
            onClick={() => {
              change({ closed_dates: [...closedDates, closedText] });
              setClosedText("");
            }}
          >
            {t("Ekle")}
          </button>
        </div>
      </div>

      <div class="card row between">
        <div>
          <h2 class="mb0">{t("Randevu hatırlatması")}</h2>
          <div class="small muted" id="as-reminders">
            {copy.reminder_enabled === true ? `${t("Açık")} · ${reminderCount} ${t("hatırlatma")}` : t("Kapalı")}
          </div>
        </div>
        <button class="btn" onClick={() => ctx.go("reminders")}>
          {t("Hatırlatmalarda düzenle")}
        </button>
      </div>

      <div class="row">
        <button class="btn primary" id="as-save" disabled={busy} onClick={save}>
          {t("Randevu ayarlarını kaydet")}
        </button>
        {saved && <span class="pill ok">{t("Kaydedildi")}</span>}
        {error && (
          <span class="err" id="as-error">
            {error}
          </span>
        )}
      </div>

      <div class="card">
        <h2>{t("Hizmetler")}</h2>
        <p class="small muted">
          {t("Temsilci müşteriye bu hizmetleri, sürelerini ve fiyatlarını söyler. Hizmet eklemezseniz her randevu varsayılan süreyle alınır.")}
        </p>
        <table id="as-services">
          <thead>
            <tr>
              <th>{t("Hizmet")}</th>
              <th>{t("Süre")}</th>
              <th>{t("Fiyat")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {services.map((s) => (
              <tr data-id={s.id}>
                <td>{s.name}</td>
                <td>{`${s.duration} ${t("dk")}`}</td>
                <td>{s.price}</td>
                <td>
                  <button class="btn sm danger" disabled={busy} onClick={() => remove("services:delete", s.id)}>
                    {t("Kaldır")}
                  </button>
                </td>
              </tr>
            ))}
            <tr class="new-row">
              <td>
                <input id="svc-name" placeholder={t("Saç kesimi")} value={newService.name} onInput={(e) => setNewService((r) => ({ ...r, name: val(e) }))} />
              </td>
              <td>
                <input id="svc-duration" type="number" style={{ width: 110 }} value={newService.duration} onInput={(e) => setNewService((r) => ({ ...r, duration: val(e) }))} />
              </td>
              <td>
                <input id="svc-price" style={{ width: 140 }} placeholder="300 TL" value={newService.price} onInput={(e) => setNewService((r) => ({ ...r, price: val(e) }))} />
              </td>
              <td>
                <button class="btn sm primary" id="svc-add" disabled={busy || !nameGiven(newService.name)} onClick={addService}>
                  {t("Ekle")}
                </button>
              </td>
            </tr>
          </tbody>
        </table>
      </div>

      <div class="card">
        <h2>{t("Personel (isteğe bağlı)")}</h2>
        <p class="small muted">
          {t("Personel eklerseniz her randevu hizmeti yapabilen ve o saatte boş olan kişiye atanır; aynı saatte personel sayısı kadar randevu alınır. Hizmet seçmezseniz kişi her hizmeti yapar.")}
        </p>
        <table id="as-staff">
          <tbody>
            {staff.map((m, i) => {
              const ids = serviceIds(m);
              const names = services.filter((s) => ids.includes(Number(s.id))).map((s) => s.name);
              return (
                <tr data-id={m.id}>
                  <td>
                    <span class="pill staff-pill" style={{ background: m.color || staffColors[i % staffColors.length], color: "#fff" }}>
                      {m.name}
                    </span>
                  </td>
                  <td class="staff-services">{ids.length ? names.join(", ") : t("Tüm hizmetler")}</td>
                  <td>
                    <button class="btn sm danger" disabled={busy} onClick={() => remove("staff:delete", m.id)}>
                      {t("Kaldır")}
                    </button>
                  </td>
                </tr>
              );
            })}
            <tr class="new-row">
              <td>
                <input id="staff-name" style={{ width: 200 }} placeholder={t("Ad")} value={newStaff.name} onInput={(e) => setNewStaff((r) => ({ ...r, name: val(e) }))} />
              </td>
              <td>
                <div class="row">
                  {services.map((s) => (
                    <label class="row small">
                      <input
                        type="checkbox"
                        data-service={s.id}
                        checked={newStaff.service_ids.includes(Number(s.id))}
                        onChange={(e) => {
                          const on = checked(e);
                          setNewStaff((r) => ({
                            ...r,
                            service_ids: on ? [...r.service_ids, Number(s.id)] : r.service_ids.filter((x) => x !== Number(s.id)),
                          }));
                        }}
                      />
                      <span>{s.name}</span>
                    </label>
                  ))}
                </div>
              </td>
              <td>
                <button class="btn sm primary" id="staff-add" disabled={busy || !nameGiven(newStaff.name)} onClick={addStaff}>
                  {t("Ekle")}
                </button>
              </td>
            </tr>
          </tbody>
        </table>
      </div>
    </div>
  );
}
