import { useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { currentLanguage, translate as t } from "./i18n";
import type { PageContext } from "./page";
import { Field, Notice, useBusy, useLoader } from "./widgets";

export const knowledgeKinds: { kind: string; label: string; hint: string }[] = [
  { kind: "bilgi", label: "Bilgi", hint: "Kargo süresi, iade koşulu, adres, çalışma saati gibi gerçekler" },
  { kind: "kural", label: "Kural", hint: 'Temsilcinin uyması gereken davranış: "Pazarlık yapma", "İndirim sorulursa bize devret"' },
  { kind: "sss", label: "Sık soru", hint: "Müşterilerin sık sorduğu soru ve cevabı" },
];

export const tones: [string, string][] = [
  ["samimi", "Samimi"],
  ["profesyonel", "Profesyonel"],
  ["enerjik", "Enerjik"],
];

export function kindLabel(kind: string): string {
  const row = knowledgeKinds.find((k) => k.kind === kind);
  return row ? t(row.label) : kind;
}

export interface EntryForm {
  kind: string;
  title: string;
  content: string;
}

// Nothing is trimmed: the engine checks nothing, so these are the only checks.
export function canAdd(form: EntryForm): boolean {
  if (!form.content) return false;
  return form.kind !== "sss" || !!form.title;
}

// Hiding that the agent is an AI is offered only in Turkish; elsewhere the law of many
// countries asks the agent to say so.
export const hideAiOffered = () => currentLanguage() === "tr";

const blankEntry = { title: String(), content: String() };

type Business = Record<string, any>;
type Entry = Record<string, any>;

export function TrainPage({ ctx }: { ctx: PageContext }) {
  const [biz, setBiz] = useState<Business>(() => ({ ...(ctx.settings.business ?? {}) }));
  const [saved, setSaved] = useState(false);
  const [list, reload] = useLoader<Entry[]>(() => apiCall("knowledge:list"));
  const [form, setForm] = useState<EntryForm>({ kind: "bilgi", ...blankEntry });
  const [busy, error, run] = useBusy();

  const edit = (patch: Business) => {
    setBiz((b) => ({ ...b, ...patch }));
    setSaved(false);
  };
  const bind = (key: string) => ({
    value: biz[key] ?? "",
    onInput: (e: Event) => edit({ [key]: (e.currentTarget as HTMLInputElement).value }),
  });

  const saveBusiness = () =>
    run(async () => {
      await apiCall("settings:set", { business: biz });
      await ctx.reload();
      setSaved(true);
    });
  const add = () =>
    run(async () => {
      await apiCall("knowledge:save", { kind: form.kind, title: form.title, content: form.content });
      setForm((f) => ({ ...f, ...blankEntry }));
      await reload();
    });
  const toggle = (e: Entry) =>
    run(async () => {
      await apiCall("knowledge:save", { ...e, active: !Number(e.active) });
      await reload();
    });
  const remove = (e: Entry) =>
    run(async () => {
      await apiCall("knowledge:delete", e.id);
      await reload();
    });

  const sss = form.kind === "sss";
  const kind = knowledgeKinds.find((k) => k.kind === form.kind) ?? knowledgeKinds[0];
  const rows = Array.isArray(list) ? list : [];

  return (
    <div class="col" style={{ gap: 14 }}>
      <div class="page-head">
        <div class="head-text">
          <h1>{t("Temsilciyi Eğit")}</h1>
          <div class="sub">
            {t("Ne kadar çok bilgi verirseniz, temsilci o kadar doğru cevap verir. Değişiklikler hemen geçerli olur.")}
          </div>
        </div>
        <button class="btn" onClick={() => ctx.go("test")}>
          {t("Deneme sohbetinde dene")}
        </button>
      </div>

      <div class="card col" id="business" style={{ gap: 12 }}>
        <h2 class="mb0">{t("İşletme ve üslup")}</h2>
        <div class="grid g2 fields">
          <Field label={t("İşletme adı")}>
            <input id="biz-name" {...bind("name")} />
          </Field>
          <Field label={t("Konuşma tarzı")}>
            <select id="biz-tone" value={biz.tone ?? "samimi"} onChange={(e) => edit({ tone: (e.currentTarget as HTMLSelectElement).value })}>
              {tones.map(([code, label]) => (
                <option value={code}>{t(label)}</option>
              ))}
            </select>
          </Field>
        </div>
        <Field label={t("İşletme tanıtımı")} hint={t("Ne satıyorsunuz, nereden gönderiyorsunuz, kargo, iade, ödeme…")}>
          <textarea id="biz-about" rows={4} {...bind("about")} />
        </Field>
        <div class="grid g2 fields">
          <Field label={t("Karşılama örneği")} hint={t("Temsilci üslubu buradan öğrenir")}>
            <input id="biz-greeting" placeholder={t("Merhaba hoş geldiniz 😊 Size nasıl yardımcı olabilirim?")} {...bind("greeting")} />
          </Field>
          <Field label={t("Ödeme seçenekleri")}>
            <input id="biz-payments" {...bind("payments")} />
          </Field>
        </div>
        <div class="grid g2 fields">
          <Field label={t("Temsilcinin adı (isteğe bağlı)")}>
            <input id="biz-persona" placeholder="Elif" {...bind("persona_name")} />
          </Field>
          {hideAiOffered() ? (
            <div class="col" id="hide-ai" style={{ gap: 4, alignSelf: "end" }}>
              <label class="check">
                <input
                  type="checkbox"
                  checked={biz.hide_ai === true}
                  onChange={(e) => edit({ hide_ai: (e.currentTarget as HTMLInputElement).checked })}
                />
                <span>{t("Kendini yapay zekâ olarak tanıtmasın")}</span>
              </label>
              <span class="small muted">
                {t('Doğrudan "bot musun" diye sorulursa yalan söylemez; dijital asistan olduğunu söyleyip size devreder.')}
              </span>
            </div>
          ) : (
            <div class="small muted" id="ai-disclosure" style={{ alignSelf: "end" }}>
              {t("Temsilci ilk cevabında kendini yapay zekâ asistanı olarak tanıtır. Birçok ülkede (ör. AB Yapay Zekâ Yasası) bu zorunlu olduğu için bu dilde gizleme seçeneği yoktur.")}
            </div>
          )}
        </div>
        <div class="row">
          <button class="btn primary" id="biz-save" disabled={busy} onClick={saveBusiness}>
            {t("Kaydet")}
          </button>
          {saved && <span class="pill ok">{t("Kaydedildi")}</span>}
        </div>
      </div>

      <div class="card col" id="knowledge-form" style={{ gap: 12 }}>
        <h2 class="mb0">{t("Yeni bilgi, kural veya sık soru ekle")}</h2>
        <div>
          <div class="tabs">
            {knowledgeKinds.map((k) => (
              <button class={k.kind === form.kind ? "on" : ""} data-kind={k.kind} onClick={() => setForm((f) => ({ ...f, kind: k.kind }))}>
                {t(k.label)}
              </button>
            ))}
          </div>
          <div class="small muted mt" id="kind-hint">
            {t(kind.hint)}
          </div>
        </div>
        <Field label={sss ? t("Soru") : t("Başlık (isteğe bağlı)")}>
          <input id="k-title" value={form.title} onInput={(e) => setForm({ ...form, title: (e.currentTarget as HTMLInputElement).value })} />
        </Field>
        <Field label={sss ? t("Cevap") : t("İçerik")}>
          <textarea
            id="k-content"
            rows={4}
            value={form.content}
            onInput={(e) => setForm({ ...form, content: (e.currentTarget as HTMLTextAreaElement).value })}
          />
        </Field>
        <div class="row">
          <button class="btn primary" id="k-add" disabled={busy || !canAdd(form)} onClick={add}>
            {t("Ekle")}
          </button>
        </div>
        {error && <Notice kind="bad">{error}</Notice>}
      </div>

      <div class="card" id="knowledge">
        <h2>{t("Temsilcinin bildikleri")}</h2>
        <table>
          <tbody>
            {rows.map((e) => (
              <tr key={e.id}>
                <td style={{ width: 90 }}>
                  <span class="pill">{kindLabel(String(e.kind ?? ""))}</span>
                </td>
                <td class="keep-lines">
                  {e.title ? (
                    <>
                      <b>{e.title}</b>
                      <br />
                    </>
                  ) : null}
                  {e.content}
                </td>
                <td style={{ width: 170 }}>
                  <div class="row" style={{ flexWrap: "nowrap", justifyContent: "flex-end" }}>
                    <button class="btn sm" disabled={busy} onClick={() => toggle(e)}>
                      {Number(e.active) ? t("Pasif yap") : t("Aktif yap")}
                    </button>
                    <button class="btn sm danger" disabled={busy} onClick={() => remove(e)}>
                      {t("Sil")}
                    </button>
                  </div>
                </td>
              </tr>
            ))}
            {rows.length === 0 && (
              <tr>
                <td colSpan={3} class="muted">
                  {t("Henüz bir şey eklenmedi.")}
                </td>
              </tr>
            )}
          </tbody>
        </table>
      </div>
    </div>
  );
}
