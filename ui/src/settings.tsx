import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { LANGUAGES, setLanguage, systemLanguage, translate as t } from "./i18n";
import type { PageContext, Settings } from "./page";
import { Field, Notice, useBusy } from "./widgets";

type Rec = Record<string, any>;

// The phone-number server of WhatsApp user addresses.
export const PHONE_SERVER = "s.whatsapp.net";

export function ownerJidFromInput(typed: string): string {
  const digits = typed.replace(/\D/g, "");
  return digits ? digits + "@" + PHONE_SERVER : "";
}

export function ownerJidShown(jid: unknown): string {
  return typeof jid === "string" ? jid.split("@")[0] : "";
}

// "auto" unless the stored code is one of the six; a foreign code is kept until changed.
export function localeChoice(locale: unknown): string {
  return LANGUAGES.some((l) => l.code === locale) ? (locale as string) : "auto";
}

// Number boxes store what is typed as a number; an empty or unreadable box gives 0.
export function numberOf(typed: string): number {
  const n = Number(typed);
  return Number.isFinite(n) ? n : 0;
}

// The save patch: agent, notify and system whole, appointments only with its switch, so the
// engine's key-by-key merge keeps every other appointment setting.
export function settingsPatch(work: Settings): Rec {
  return {
    agent: work.agent ?? {},
    notify: work.notify ?? {},
    system: work.system ?? {},
    locale: work.locale,
    appointments: { enabled: work.appointments?.enabled === true },
  };
}

// The Turkish reason an export is refused before the engine is asked, or "".
export function exportProblem(includeKeys: boolean, password: string, repeat: string): string {
  if (!includeKeys) return "";
  if ([...password].length < 6) return "Parola en az 6 karakter olmalı";
  if (password !== repeat) return "Parolalar aynı değil";
  return "";
}

export function exportMessage(res: Rec): string {
  let text = t("Yedek kaydedildi") + ": " + String(res.path ?? "");
  if (res.keys === true) text += " · " + t("API anahtarları şifreli olarak dahil");
  return text;
}

export function restoreMessage(res: Rec): string {
  const tables = Number(res.tables) || 0, media = Number(res.media) || 0, keys = Number(res.keys || 0);
  let text =
    t("Geri yüklendi") + ": " + t(tables === 1 ? "1 tablo" : "{n} tablo", { n: tables }) + ", " +
    t(media === 1 ? "1 görsel" : "{n} görsel", { n: media });
  if (keys !== 0) text += ", " + t(keys === 1 ? "1 API anahtarı" : "{n} API anahtarı", { n: keys });
  return text + ". " + t("Önceki durumun yedeği") + ": " + String(res.safety ?? "");
}

const clone = <T,>(v: T): T => JSON.parse(JSON.stringify(v ?? {}));
const valueOf = (e: Event) => (e.currentTarget as HTMLInputElement).value;
const checkedOf = (e: Event) => (e.currentTarget as HTMLInputElement).checked;

function Check({
  checked,
  onChange,
  children,
  id,
}: {
  checked: boolean;
  onChange: (v: boolean) => void;
  children?: ComponentChildren;
  id?: string;
}) {
  return (
    <label class="check">
      <input type="checkbox" id={id} checked={checked} onChange={(e) => onChange(checkedOf(e))} />
      <span>{children}</span>
    </label>
  );
}

// Keeps the text being typed (an emptied box is not turned into "0" at once) and follows the
// value when it changes from outside, as after a restore.
function NumberField({
  label,
  hint,
  value,
  onChange,
  id,
}: {
  label: string;
  hint?: string;
  value: unknown;
  onChange: (n: number) => void;
  id: string;
}) {
  const shown = value === undefined || value === null ? "" : String(value);
  const [text, setText] = useState(shown);
  useEffect(() => {
    if (numberOf(text) !== numberOf(shown)) setText(shown);
  }, [shown]);
  return (
    <Field label={label} hint={hint}>
      <input
        type="number"
        id={id}
        value={text}
        onInput={(e) => {
          setText(valueOf(e));
          onChange(numberOf(valueOf(e)));
        }}
      />
    </Field>
  );
}

export function SettingsPage({ ctx }: { ctx: PageContext }) {
  const [work, setWork] = useState<Settings>(() => clone(ctx.settings));
  const [saved, setSaved] = useState(false);
  const [busy, error, run] = useBusy();

  const agent = work.agent ?? {};
  const notify = work.notify ?? {};
  const system = work.system ?? {};
  const apptOn = work.appointments?.enabled === true;
  const mode = agent.mode ?? "devir";

  const edit = (section: string, patch: Rec) => {
    setWork((w) => ({ ...w, [section]: { ...(w[section] ?? {}), ...patch } }));
    setSaved(false);
  };

  const save = () =>
    run(async () => {
      await apiCall("settings:set", settingsPatch(work));
      setLanguage(work.locale);
      await ctx.reload();
      setSaved(true);
    });

  const unlink = async () => {
    if (!(await window.api.confirm(t("WhatsApp bağlantısı kaldırılsın mı? Tekrar QR okutmanız gerekir.")))) return;
    await run(async () => {
      await apiCall("wa:logout");
      await ctx.reloadWa();
    });
  };

  const me = ownerJidShown(ctx.wa?.me?.jid);
  const sys = LANGUAGES.find((l) => l.code === systemLanguage());
  const modes: [string, string, string][] = [
    ["kapali", "Kapalı", "ürün satmıyorum (ör. yalnız randevu ile çalışan işletme). Temsilci soruları cevaplar, satın almak isteyeni size bırakır."],
    ["devir", "Devir", "karşılar, fiyat listesini ve istenirse ürün görsellerini gönderir, sonra konuşmayı size bırakır."],
    ["siparis", "Sipariş", "ürün, seçenek, adet, ad, telefon, adres ve ödeme şeklini alır, özeti onaylatıp siparişi kaydeder."],
  ];

  return (
    <div class="col settings" style={{ gap: 14 }}>
      <div class="page-head">
        <div>
          <h1>{t("Ayarlar")}</h1>
          <div class="sub">{t("Temsilcinin nasıl davranacağı")}</div>
        </div>
        <div class="row">
          {saved && (
            <span class="pill ok" id="saved">
              <span class="dot ok" />
              {t("Kaydedildi")}
            </span>
          )}
          <button class="btn primary" id="save" disabled={busy} onClick={save}>
            {t("Kaydet")}
          </button>
        </div>
      </div>

      {error && <Notice kind="bad">{error}</Notice>}

      <div class="card">
        <h2>{t("Temsilci ne yapsın?")}</h2>
        <h3>{t("Ürün satışı")}</h3>
        <div class="col options">
          {modes.map(([code, name, text]) => (
            <label class="check">
              <input
                type="radio"
                name="mode"
                value={code}
                checked={mode === code}
                onChange={() => edit("agent", { mode: code })}
              />
              <span>
                <b>{t(name)}</b> — {t(text)}
              </span>
            </label>
          ))}
        </div>
        <h3 class="mt">{t("Randevu")}</h3>
        <Check
          id="appt"
          checked={apptOn}
          onChange={(v) => {
            setWork((w) => ({ ...w, appointments: { ...(w.appointments ?? {}), enabled: v } }));
            setSaved(false);
          }}
        >
          <b>{t("WhatsApp'tan randevu al")}</b> — {t("boş saatlere bakar, onay alıp takvime kaydeder.")}{" "}
          <button
            class="link-btn"
            onClick={(e) => {
              e.preventDefault();
              ctx.go("calendar");
            }}
          >
            {t("Hizmetler, saatler ve personel")}
          </button>
        </Check>
        {mode !== "kapali" && apptOn && (
          <div class="mt">
            <Notice kind="info">
              {t(
                'İkisi birden açık: temsilci önce müşterinin sipariş mi randevu mu istediğini ayırır, emin olamazsa "Sipariş mi vermek istersiniz, yoksa randevu mu almak istersiniz?" diye sorar. Bir akışı diğerine karıştırmaz.',
              )}
            </Notice>
          </div>
        )}
        {mode === "kapali" && !apptOn && (
          <div class="mt">
            <Notice kind="warn">
              {t("Satış ve randevu ikisi de kapalı: temsilci yalnız soruları cevaplar ve gerekince konuşmayı size bırakır.")}
            </Notice>
          </div>
        )}
      </div>

      <div class="card">
        <h2>{t("Doğallık")}</h2>
        <div class="grid g3">
          <NumberField
            id="first_delay_min"
            label={t("İlk cevaptan önce en az (sn)")}
            value={agent.first_delay_min}
            onChange={(n) => edit("agent", { first_delay_min: n })}
          />
          <NumberField
            id="first_delay_max"
            label={t("İlk cevaptan önce en çok (sn)")}
            value={agent.first_delay_max}
            onChange={(n) => edit("agent", { first_delay_max: n })}
          />
          <NumberField
            id="batch_window"
            label={t("Art arda mesajları bekleme (sn)")}
            hint={t("Müşteri birkaç mesaj üst üste yazarsa hepsine birden cevap verir")}
            value={agent.batch_window}
            onChange={(n) => edit("agent", { batch_window: n })}
          />
        </div>
        <p class="small muted mt mb0">{t('Cevap gönderilmeden önce müşteriye "yazıyor…" gösterilir.')}</p>
      </div>

      <div class="card">
        <h2>{t("İnsan müdahalesi")}</h2>
        <div class="grid g2">
          <NumberField
            id="human_pause_hours"
            label={t("Telefondan elle yazınca susma süresi (saat)")}
            value={agent.human_pause_hours}
            onChange={(n) => edit("agent", { human_pause_hours: n })}
          />
          <NumberField
            id="max_replies_per_hour"
            label={t("Kişi başına saatlik en fazla cevap")}
            hint={t("Bot döngüsüne karşı koruma")}
            value={agent.max_replies_per_hour}
            onChange={(n) => edit("agent", { max_replies_per_hour: n })}
          />
        </div>
        <div class="mt">
          <Check
            id="reply_scope"
            checked={agent.reply_scope === "rehber_disi"}
            onChange={(v) => edit("agent", { reply_scope: v ? "rehber_disi" : "herkes" })}
          >
            {t("Telefon rehberimde kayıtlı kişilere cevap verme")}
          </Check>
          <p class="small muted">{t("Aile, arkadaş ve tedarikçilere temsilci yazmaz.")}</p>
        </div>
        {mode === "devir" && (
          <div class="mt">
            <Check
              id="handover_after_patterns"
              checked={agent.handover_after_patterns !== false}
              onChange={(v) => edit("agent", { handover_after_patterns: v })}
            >
              {t("Ürün görsellerini gönderdikten sonra temsilci sussun, konuşmayı ben devralayım")}
            </Check>
            <p class="small muted mb0">
              {t(
                "Açıkken: temsilci görselleri gönderir, o sohbette cevap vermeyi bırakır ve size bildirim gelir. Kapalıyken: görsellerden sonra da müşterinin sorularını cevaplar, yalnız gerektiğinde size devreder.",
              )}
            </p>
          </div>
        )}
      </div>

      <div class="card">
        <h2>{t("Hatırlatmalar")}</h2>
        <p class="muted">{t("Takip mesajları, randevu hatırlatmaları ve gönderim saatleri ayrı sayfada.")}</p>
        <button class="btn" onClick={() => ctx.go("reminders")}>
          {t("Hatırlatmaları aç")}
        </button>
      </div>

      <div class="card">
        <h2>{t("Bildirimler")}</h2>
        <p class="muted">
          {t(
            'Bildirimler kendi WhatsApp numaranıza ("Kendime mesaj" sohbetine) gider. Başka numaraya göndermek için aşağıya yazın.',
          )}
        </p>
        <div style={{ maxWidth: 320 }}>
          <Field label={t("Bildirim numarası (isteğe bağlı)")} hint="905xxxxxxxxx">
            <input
              id="owner_jid"
              inputMode="numeric"
              dir="ltr"
              value={ownerJidShown(notify.owner_jid)}
              onInput={(e) => {
                const jid = ownerJidFromInput(valueOf(e));
                // the box shows only the digits kept, even when the stored value did not change
                (e.currentTarget as HTMLInputElement).value = ownerJidShown(jid);
                edit("notify", { owner_jid: jid });
              }}
            />
          </Field>
        </div>
        <div class="col mt">
          <Check id="on_order" checked={notify.on_order !== false} onChange={(v) => edit("notify", { on_order: v })}>
            {t("Yeni siparişte bildir")}
          </Check>
          <Check id="on_handover" checked={notify.on_handover !== false} onChange={(v) => edit("notify", { on_handover: v })}>
            {t("Konuşma bana devredilince bildir")}
          </Check>
        </div>
      </div>

      <BackupCard
        reload={ctx.reload}
        onRestored={(doc) => {
          setWork(clone(doc));
          setSaved(false);
        }}
      />

      <div class="card">
        <h2>{t("Bilgisayar")}</h2>
        <div class="col">
          <Check
            id="open_at_login"
            checked={system.open_at_login !== false}
            onChange={(v) => edit("system", { open_at_login: v })}
          >
            {t("Bilgisayar açılınca otomatik başlat")}
          </Check>
          <Check
            id="prevent_sleep"
            checked={system.prevent_sleep !== false}
            onChange={(v) => edit("system", { prevent_sleep: v })}
          >
            {t("Uygulama açıkken bilgisayarın uykuya geçmesini engelle")}
          </Check>
          <Check
            id="start_minimized"
            checked={system.start_minimized === true}
            onChange={(v) => edit("system", { start_minimized: v })}
          >
            {t("Otomatik başlarken pencereyi açma (simgede çalış)")}
          </Check>
        </div>
        <div class="mt" style={{ width: 240 }}>
          <Field label={t("Dil / Language")}>
            <select
              id="locale"
              value={localeChoice(work.locale)}
              onChange={(e) => {
                const code = (e.currentTarget as HTMLSelectElement).value;
                setWork((w) => ({ ...w, locale: code }));
                setSaved(false);
              }}
            >
              <option value="auto">
                {t("Sistem dili")} ({sys?.name ?? ""})
              </option>
              {LANGUAGES.map((l) => (
                <option value={l.code}>{l.name}</option>
              ))}
            </select>
          </Field>
        </div>
      </div>

      <div class="card">
        <h2>{t("WhatsApp")}</h2>
        <p id="wa-me">{me ? <bdi dir="ltr">+{me}</bdi> : t("Bağlı değil")}</p>
        <button class="btn danger" id="wa-logout" disabled={busy} onClick={unlink}>
          {t("WhatsApp bağlantısını kaldır")}
        </button>
      </div>
    </div>
  );
}

export function BackupCard({
  reload,
  onRestored,
}: {
  reload: () => Promise<void>;
  onRestored: (doc: Settings) => void;
}) {
  const [busy, error, run] = useBusy();
  const [includeKeys, setIncludeKeys] = useState(false);
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [restorePassword, setRestorePassword] = useState("");
  const [result, setResult] = useState<{ kind: "info" | "bad"; text: string } | null>(null);

  const exportNow = () =>
    run(async () => {
      setResult(null);
      const problem = exportProblem(includeKeys, password, repeat);
      if (problem) throw new Error(t(problem));
      const res = await apiCall("backup:export", includeKeys ? password : "");
      if (res) setResult({ kind: "info", text: exportMessage(res) });
    });

  const restore = async () => {
    const ok = await window.api.confirm(
      t(
        "Yedekten geri yüklensin mi? Ürünler, konuşmalar, siparişler, randevular, belgeler ve ayarlar yedektekiyle değiştirilir. Öncesinde mevcut durumun otomatik yedeği alınır.",
      ),
    );
    if (!ok) return;
    await run(async () => {
      setResult(null);
      const res = await apiCall("backup:import", restorePassword);
      if (!res) return;
      await reload();
      onRestored(await apiCall("settings:get"));
      setResult({ kind: "info", text: restoreMessage(res) });
    });
  };

  return (
    <div class="card" id="backup">
      <h2>{t("Yedekleme")}</h2>
      <p class="muted">
        {t(
          "Ürünler ve görselleri, konuşmalar, siparişler, randevular, belgeler, eğitim bilgileri ve tüm ayarlar tek bir .zip dosyasına alınır. Yeni bilgisayara geçerken veya düzenli yedek için kullanın. WhatsApp bağlantısı yedeğe girmez; geri yükledikten sonra bir kez QR okutursunuz.",
        )}
      </p>

      <h3>{t("Yedek indir")}</h3>
      <Check id="include_keys" checked={includeKeys} onChange={setIncludeKeys}>
        {t("Gemini API anahtarlarını da ekle (parolayla şifrelenir)")}
      </Check>
      <p class="small muted">
        {t("Eklemezseniz geri yükledikten sonra anahtarları Yapay Zekâ ekranında yeniden girersiniz.")}
      </p>
      {includeKeys && (
        <>
          <div class="grid g2">
            <Field label={t("Yedek parolası")}>
              <input type="password" id="backup_pw" value={password} onInput={(e) => setPassword(valueOf(e))} />
            </Field>
            <Field label={t("Parola tekrar")}>
              <input type="password" id="backup_pw2" value={repeat} onInput={(e) => setRepeat(valueOf(e))} />
            </Field>
          </div>
          <p class="small muted mt">{t("Parolayı unutursanız anahtarlar geri alınamaz; diğer veriler yine geri yüklenir.")}</p>
        </>
      )}
      <button class="btn primary" id="backup_export" disabled={busy} onClick={exportNow}>
        ⬇ {t("Yedek dosyasını kaydet")}
      </button>

      <h3 class="mt">{t("Yedekten geri yükle")}</h3>
      <div class="row">
        <input
          type="password"
          id="restore_pw"
          style={{ width: 240 }}
          placeholder={t("Yedek parolası (anahtarlar için, varsa)")}
          value={restorePassword}
          onInput={(e) => setRestorePassword(valueOf(e))}
        />
        <button class="btn danger" id="backup_import" disabled={busy} onClick={restore}>
          ⬆ {t("Yedek dosyası seç ve geri yükle")}
        </button>
      </div>

      {result && (
        <div class="mt" id="backup_result">
          <Notice kind={result.kind}>{result.text}</Notice>
        </div>
      )}
      {error && (
        <div class="mt" id="backup_error">
          <Notice kind="bad">{error}</Notice>
        </div>
      )}
    </div>
  );
}
