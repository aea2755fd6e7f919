import { useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { currentLanguage, translate as t } from "./i18n";
import type { PageContext } from "./page";
import { Notice, Toggle, useBusy } from "./widgets";

type Row = Record<string, any>;

export const MAX_ENTRIES = 2;

export const followUpTexts: { name: string; text: string }[] = [
  { name: "Nazik soru", text: "Merhaba {ad}, aklınıza takılan bir soru kaldıysa yardımcı olmaktan memnuniyet duyarım 😊" },
  { name: "Hatırlatma", text: "Merhaba {ad}, dünkü konuşmamızı hatırlatmak istedim. Devam etmek isterseniz bu mesaja yazmanız yeterli." },
  { name: "Teklif / fiyat", text: "Merhaba {ad}, ilettiğimiz bilgilerle ilgili kararınızı merak ettim. Sorunuz varsa memnuniyetle yanıtlarım." },
  { name: "Son mesaj", text: "Merhaba {ad}, sizi rahatsız etmek istemem; ihtiyacınız olduğunda {isletme} olarak buradayız 🙏" },
];

export const apptReminderTexts: { name: string; text: string }[] = [
  { name: "Bir gün önce", text: "Merhaba {ad}, {tarih} {saat} için {hizmet} randevunuzu hatırlatırız. Değişiklik veya iptal için bu mesaja yazabilirsiniz 😊" },
  { name: "Birkaç saat önce", text: "Merhaba {ad}, bugün saat {saat} randevunuz var. Görüşmek üzere!" },
];

// What the add buttons put in, by the entry's position.
export const newSteps = [
  { after: 3, unit: "saat", text: followUpTexts[0].text },
  { after: 1, unit: "gun", text: followUpTexts[1].text },
];
export const newApptReminders = [
  { before: 1, unit: "gun", text: apptReminderTexts[0].text },
  { before: 2, unit: "saat", text: apptReminderTexts[1].text },
];

// Entries without text go; an amount that is 0 or not a number becomes 1.
export function cleanEntries(list: unknown, amountKey: "after" | "before"): Row[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((e) => e && typeof e === "object" && String(e.text ?? "").trim() !== "")
    .map((e) => ({ ...e, [amountKey]: Number(e[amountKey]) || 1 }));
}

export function reminderPatch(rem: Row, appt: Row): Row {
  return {
    reminders: {
      ...rem,
      quiet_start: Number(rem.quiet_start),
      quiet_end: Number(rem.quiet_end),
      steps: cleanEntries(rem.steps, "after"),
    },
    appointments: {
      reminder_enabled: appt.reminder_enabled,
      reminders: cleanEntries(appt.reminders, "before"),
    },
  };
}

// The variables of a template by the name stored (the engine fills these) and the name shown in
// each language. The page shows and takes the shown names; what is saved keeps the stored ones.
export const variableNames: Record<string, Record<string, string>> = {
  en: { ad: "name", isletme: "business", tarih: "date", saat: "time", hizmet: "service", personel: "staff" },
  es: { ad: "nombre", isletme: "negocio", tarih: "fecha", saat: "hora", hizmet: "servicio", personel: "personal" },
  pt: { ad: "nome", isletme: "empresa", tarih: "data", saat: "hora", hizmet: "servico", personel: "profissional" },
  id: { ad: "nama", isletme: "usaha", tarih: "tanggal", saat: "jam", hizmet: "layanan", personel: "staf" },
  ar: { ad: "الاسم", isletme: "النشاط", tarih: "التاريخ", saat: "الوقت", hizmet: "الخدمة", personel: "الموظف" },
};

const ownNames = (): Record<string, string> => variableNames[currentLanguage()] ?? {};

// {ad} as the owner reads it: {name} in English.
export function shownVariable(variable: string): string {
  const name = variable.replace(/^\{|\}$/g, "");
  return "{" + (ownNames()[name] ?? name) + "}";
}

export function shownTemplate(template: string): string {
  return template.replace(/\{([^{}\s]+)\}/g, (whole, name: string) => (ownNames()[name] ? "{" + ownNames()[name] + "}" : whole));
}

// The owner's text in the stored form; the stored names typed by hand are taken as they are.
export function storedTemplate(shown: string): string {
  const back = new Map(Object.entries(ownNames()).map(([stored, own]) => [own, stored]));
  return shown.replace(/\{([^{}]+)\}/g, (whole, name: string) => {
    const known = back.get(name.trim());
    return known ? "{" + known + "}" : whole;
  });
}

// Sample values in place of the variables; split and join, so no "$" in a name is special.
export function previewText(shown: string, businessName: string): string {
  const fill = (s: string, name: string, value: string) => s.split(name).join(value);
  // a customer's name as common in the owner's language
  const sample = " " + t("Ayşe");
  let out = shown.replace(/\s?\{ad\}/g, () => sample);
  out = fill(out, "{isletme}", businessName || t("İşletmeniz"));
  out = fill(out, "{tarih}", t("Perşembe") + " 12.11.2026");
  out = fill(out, "{saat}", "15:00");
  out = fill(out, "{hizmet}", t("Saç kesimi"));
  out = fill(out, "{personel}", "Elif");
  return out.replace(/^ /, "");
}

export function appendVariable(shown: string, variable: string): string {
  return shown.replace(/\s+$/, "") + " " + variable;
}

const HOURS = Array.from({ length: 24 }, (_, h) => h);

export function DelayInput({
  amount,
  unit,
  suffix,
  onChange,
}: {
  amount: unknown;
  unit: unknown;
  suffix: string;
  onChange: (patch: Row) => void;
}) {
  return (
    <div class="row delay">
      <input type="number" min={1} style={{ width: 80 }} value={String(amount ?? "")} onInput={(e) => onChange({ amount: (e.currentTarget as HTMLInputElement).value })} />
      <select style={{ width: 100 }} value={unit === "gun" ? "gun" : "saat"} onChange={(e) => onChange({ unit: (e.currentTarget as HTMLSelectElement).value })}>
        <option value="saat">{t("saat")}</option>
        <option value="gun">{t("gün")}</option>
      </select>
      <span class="muted">{suffix}</span>
    </div>
  );
}

export function TemplateText({
  text,
  variables,
  ready,
  business,
  onChange,
}: {
  text: unknown;
  variables: string[];
  ready: { name: string; text: string }[];
  business: string;
  onChange: (text: string) => void;
}) {
  const stored = String(text ?? "");
  const shown = shownTemplate(t(stored));
  const change = (own: string) => onChange(storedTemplate(own));
  return (
    <div class="col template" style={{ gap: 6 }}>
      <textarea rows={2} value={shown} onInput={(e) => change((e.currentTarget as HTMLTextAreaElement).value)} />
      <div class="row small">
        <span>{t("Ekle:")}</span>
        {variables.map((v) => (
          <button class="btn sm var" onClick={() => change(appendVariable(shown, shownVariable(v)))}>
            {shownVariable(v)}
          </button>
        ))}
        <span>{t("Hazır metin:")}</span>
        <select
          class="ready"
          style={{ width: 170 }}
          value=""
          onChange={(e) => {
            const sel = e.currentTarget as HTMLSelectElement;
            const pick = ready.find((r) => r.name === sel.value);
            sel.value = "";
            if (pick) change(shownTemplate(t(pick.text)));
          }}
        >
          <option value="">{t("Seçin…")}</option>
          {ready.map((r) => (
            <option value={r.name}>{t(r.name)}</option>
          ))}
        </select>
      </div>
      {stored !== "" && <div class="small muted preview">{`${t("Örnek:")} “${previewText(storedTemplate(shown), business)}”`}</div>}
    </div>
  );
}

export function RemindersPage({ ctx }: { ctx: PageContext }) {
  const [rem, setRem] = useState<Row>(() => JSON.parse(JSON.stringify(ctx.settings.reminders ?? {})));
  const [appt, setAppt] = useState<Row>(() => JSON.parse(JSON.stringify(ctx.settings.appointments ?? {})));
  const [saved, setSaved] = useState(false);
  const [busy, error, run] = useBusy();
  const business = String(ctx.settings.business?.name ?? "");

  const changeRem = (patch: Row) => {
    setRem((r) => ({ ...r, ...patch }));
    setSaved(false);
  };
  const changeAppt = (patch: Row) => {
    setAppt((a) => ({ ...a, ...patch }));
    setSaved(false);
  };
  const steps: Row[] = Array.isArray(rem.steps) ? rem.steps : [];
  const reminders: Row[] = Array.isArray(appt.reminders) ? appt.reminders : [];
  const setStep = (i: number, patch: Row) => changeRem({ steps: steps.map((s, j) => (j === i ? { ...s, ...patch } : s)) });
  const setReminder = (i: number, patch: Row) => changeAppt({ reminders: reminders.map((s, j) => (j === i ? { ...s, ...patch } : s)) });
  const delay = (key: "after" | "before", set: (p: Row) => void) => (p: Row) =>
    set("amount" in p ? { [key]: p.amount } : p);

  const save = () =>
    run(async () => {
      await apiCall("settings:set", reminderPatch(rem, appt));
      await ctx.reload();
      setSaved(true);
    });

  const hourSelect = (key: "quiet_start" | "quiet_end") => (
    <select id={"rm-" + key} style={{ width: 90 }} value={String(rem[key])} onChange={(e) => changeRem({ [key]: Number((e.currentTarget as HTMLSelectElement).value) })}>
      {HOURS.map((h) => (
        <option value={String(h)}>{String(h).padStart(2, "0") + ":00"}</option>
      ))}
    </select>
  );

  return (
    <div class="col" style={{ gap: 14 }} id="reminders-page">
      <div class="page-head">
        <div>
          <h1>{t("Hatırlatmalar")}</h1>
          <div class="sub">{t("Müşteriye kendiliğinden giden mesajlar: takip ve randevu hatırlatması")}</div>
        </div>
        <div class="row">
          {saved && <span class="pill ok">{t("Kaydedildi")}</span>}
          <button class="btn primary" id="rm-save" disabled={busy} onClick={save}>
            {t("Kaydet")}
          </button>
        </div>
      </div>
      {error && (
        <Notice kind="bad">
          <span id="rm-error">{error}</span>
        </Notice>
      )}

      <div class="card">
        <h2>{t("Gönderim saatleri")}</h2>
        <div class="row">
          <span>{t("Hatırlatmalar yalnız")}</span>
          {hourSelect("quiet_end")}
          <span>–</span>
          {hourSelect("quiet_start")}
          <span>{t("arasında gönderilir.")}</span>
        </div>
        <p class="small muted mt mb0">
          {t("Bu saatlerin dışında vakti gelen mesaj, saat başlayınca gider. Takip ve randevu hatırlatmalarının ikisi için de geçerlidir. Temsilcinin müşteriye verdiği cevaplar bundan etkilenmez.")}
        </p>
      </div>

      <div class="card" id="rm-followups">
        <div class="row between">
          <h2 class="mb0">{t("Cevap vermeyen müşteriyi takip et")}</h2>
          <Toggle checked={rem.enabled === true} onChange={(v) => changeRem({ enabled: v })} label={rem.enabled === true ? t("Açık") : t("Kapalı")} />
        </div>
        <p class="small muted mt">
          {t("Son mesaj sizden çıktıysa ve müşteri cevap vermediyse, aşağıdaki süre sonunda kısa bir hatırlatma gider. Müşteri yazınca takip durur ve baştan başlar.")}
        </p>
        {rem.enabled === true && (
          <div class="col" style={{ gap: 10 }}>
            {steps.map((s, i) => (
              <div class="card inner step">
                <div class="row between bar">
                  <b>
                    {i + 1}. {t("takip mesajı")}
                  </b>
                  <button class="btn sm danger" onClick={() => changeRem({ steps: steps.filter((_, j) => j !== i) })}>
                    {t("Kaldır")}
                  </button>
                </div>
                <DelayInput
                  amount={s.after}
                  unit={s.unit}
                  suffix={i === 0 ? t("sonra (son mesajınızdan)") : t("sonra (önceki takip mesajından)")}
                  onChange={delay("after", (p) => setStep(i, p))}
                />
                <TemplateText text={s.text} variables={["{ad}", "{isletme}"]} ready={followUpTexts} business={business} onChange={(text) => setStep(i, { text })} />
              </div>
            ))}
            {steps.length < MAX_ENTRIES && (
              <div>
                <button class="btn" id="rm-add-step" onClick={() => changeRem({ steps: [...steps, { ...newSteps[steps.length] }] })}>
                  {"+ " + t("Takip mesajı ekle")}
                </button>
              </div>
            )}
            <label class="row">
              <input type="checkbox" id="rm-optout" checked={rem.opt_out_line !== false} onChange={(e) => changeRem({ opt_out_line: (e.currentTarget as HTMLInputElement).checked })} />
              <span>{t("Takip mesajının sonuna ret cümlesi ekle (önerilir)")}</span>
            </label>
            <div class="small muted">{t('(Bu tür hatırlatmaları istemiyorsanız "dur" yazmanız yeterli.)')}</div>
            <ul class="small muted mb0">
              <li>{t('Müşteri "dur", "istemiyorum" veya "stop" yazarsa ona bir daha takip mesajı gitmez.')}</li>
              <li>{t("En fazla 2 takip mesajı gönderilir; numaranızın güvenliği için bu sınır değiştirilemez.")}</li>
              <li>{t("Sipariş alınmış, durdurulmuş veya ileri tarihli randevusu olan müşterilere takip mesajı gitmez.")}</li>
              <li>{t("Yalnız size yazmış müşterilere gider; toplu mesaj gönderilmez.")}</li>
            </ul>
          </div>
        )}
      </div>

      <div class="card" id="rm-appt">
        <div class="row between">
          <h2 class="mb0">{t("Randevu hatırlatması")}</h2>
          {appt.enabled === true && (
            <Toggle
              checked={appt.reminder_enabled === true}
              onChange={(v) => changeAppt({ reminder_enabled: v })}
              label={appt.reminder_enabled === true ? t("Açık") : t("Kapalı")}
            />
          )}
        </div>
        {appt.enabled === true ? (
          <>
            <p class="small muted mt">
              {t("Onaylı randevusu olan müşteriye randevudan önce WhatsApp'tan hatırlatma gider. Randevu hatırlatma süresinin içinde alındıysa o hatırlatma atlanır.")}
            </p>
            {appt.reminder_enabled === true && (
              <div class="col" style={{ gap: 10 }}>
                {reminders.map((r, i) => (
                  <div class="card inner reminder">
                    <div class="row between bar">
                      <b>
                        {i + 1}. {t("hatırlatma")}
                      </b>
                      <button class="btn sm danger" onClick={() => changeAppt({ reminders: reminders.filter((_, j) => j !== i) })}>
                        {t("Kaldır")}
                      </button>
                    </div>
                    <DelayInput amount={r.before} unit={r.unit} suffix={t("önce (randevudan)")} onChange={delay("before", (p) => setReminder(i, p))} />
                    <TemplateText
                      text={r.text}
                      variables={["{ad}", "{tarih}", "{saat}", "{hizmet}", "{personel}"]}
                      ready={apptReminderTexts}
                      business={business}
                      onChange={(text) => setReminder(i, { text })}
                    />
                  </div>
                ))}
                {reminders.length < MAX_ENTRIES && (
                  <div>
                    <button class="btn" id="rm-add-reminder" onClick={() => changeAppt({ reminders: [...reminders, { ...newApptReminders[reminders.length] }] })}>
                      {"+ " + t("Hatırlatma ekle")}
                    </button>
                  </div>
                )}
              </div>
            )}
          </>
        ) : (
          <div class="col mt" style={{ gap: 10 }}>
            <Notice kind="info">
              {t("WhatsApp'tan randevu alma kapalı. Randevu kullanıyorsanız önce Takvim sayfasından açın; hatırlatmaları burada ayarlarsınız.")}
            </Notice>
            <div>
              <button class="btn" id="rm-go-calendar" onClick={() => ctx.go("calendar")}>
                {t("Takvim / Randevu sayfasına git")}
              </button>
            </div>
          </div>
        )}
      </div>
    </div>
  );
}
