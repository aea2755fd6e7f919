import { useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { localeTag, translate as t, translateMessage } from "./i18n";
import { dateText, priceText, secondsText } from "./aiformat";
import { Field, Notice, useBusy, useLoader } from "./widgets";

export type Rec = Record<string, any>;

const KEY_PAGE = "https://aistudio.google.com/apikey";
const noScheme = (url: string) => String(url ?? "").replace(/^[a-z]+:\/\//i, "");

export interface CatalogModel {
  id: string;
  tier: string;
  name: string;
  note: string;
  in: number;
  out: number;
  audio_in: number;
  steps: { from: string; in: number; out: number }[] | null;
  recommended: boolean;
  preview: boolean;
  free_tier: boolean;
  deprecated: string;
  per1000: number;
}

export interface Catalog {
  models: CatalogModel[];
  asOf: string;
  source: string;
  tokens: { in: number; out: number; real: boolean; calls: number };
}

export const modelGroups: { tier: string; name: string; note: string }[] = [
  { tier: "ekonomik", name: "Hesaplı", note: "Çoğu işletme için yeterli. Önerilen." },
  { tier: "dengeli", name: "Dengeli", note: "Daha karmaşık, uzun konuşmalarda daha isabetli; yaklaşık 3–5 kat pahalı." },
  { tier: "guclu", name: "Güçlü (pahalı)", note: "WhatsApp cevapları için genelde gereksiz; 10 kat ve üzeri pahalı, daha yavaş." },
];

// The form a new connection starts from, or a copy of the one being edited.
export function initialForm(info: Rec | undefined, initial: Rec | null | undefined): Rec {
  if (initial) return { ...JSON.parse(JSON.stringify(initial)), tier: initial.tier || "ucretli" };
  const caps = info?.providers?.gemini?.defaultCaps;
  return {
    type: "gemini",
    name: "Gemini",
    model: "gemini-3.1-flash-lite",
    tier: "ucretli",
    caps: { ...(caps && typeof caps === "object" ? caps : {}) },
    price_in: "",
    price_out: "",
    price_auto: true,
  };
}

export function isListed(catalog: Catalog | undefined, id: unknown): boolean {
  return !!catalog && Array.isArray(catalog.models) && catalog.models.some((m) => m.id === id);
}

export function manualPrices(form: Rec, catalog: Catalog | undefined): boolean {
  return form.price_auto === false || !isListed(catalog, form.model);
}

// Ids the key reaches that the catalogue does not price.
export function otherModels(live: string[] | undefined, catalog: Catalog | undefined): string[] {
  return (live ?? []).filter((id) => !isListed(catalog, id));
}

// What ai:saveProfile gets: the form with price_auto saying whether catalogue prices apply.
export function savePayload(form: Rec, catalog: Catalog | undefined): Rec {
  return { ...form, price_auto: !manualPrices(form, catalog) };
}

// Scheduled prices that start after the date of the price list.
export function comingSteps(m: CatalogModel, asOf: string) {
  return (Array.isArray(m.steps) ? m.steps : []).filter((s) => String(s.from) > String(asOf));
}

export function per1000Lira(per1000: number, usdTry: number | null | undefined): string {
  if (!usdTry) return "";
  return " · ≈ ₺" + Math.round(per1000 * usdTry).toLocaleString(localeTag());
}

export function tokensNote(tokens: Catalog["tokens"]): string {
  const grouped = (n: number) => Math.round(Number(n) || 0).toLocaleString(localeTag());
  if (tokens?.real) {
    return t("Tahmin, bu işletmenin son 30 gündeki {n} cevabının ortalamasıyla hesaplandı: cevap başına ~{i} girdi + {o} çıktı token.", {
      n: tokens.calls,
      i: grouped(tokens.in),
      o: Math.round(Number(tokens.out) || 0),
    });
  }
  return t(
    "Tahmin varsayımdır: cevap başına ~{i} girdi (talimat + katalog + konuşma) + {o} çıktı token. Gerçek kullanım oluştukça kendi ortalamanızla hesaplanır. Katalog büyüdükçe girdi artar.",
    { i: (Number(tokens?.in) || 0).toLocaleString(localeTag()), o: tokens?.out ?? 0 },
  );
}

function ModelRow({ m, catalog, live, model, usdTry, onPick }: { m: CatalogModel; catalog: Catalog; live?: string[]; model: string; usdTry?: number | null; onPick: (m: CatalogModel) => void }) {
  const available = !live || live.includes(m.id);
  const checked = m.id === model;
  const audio = Number(m.audio_in) > 0 && m.audio_in !== m.in;
  return (
    <label class={"model-row" + (checked ? " on" : "") + (available ? "" : " off")} data-model={m.id}>
      <input type="radio" name="model" checked={checked} disabled={!available} onChange={() => onPick(m)} />
      <div class="model-main">
        <div class="row">
          <b>{translateMessage(String(m.name ?? ""))}</b>
          <code>{m.id}</code>
          {m.recommended && <span class="pill ok">{t("Önerilen")}</span>}
          {m.preview && <span class="pill warn">{t("Önizleme")}</span>}
          {m.free_tier === false && <span class="pill">{t("Ücretsiz katman yok")}</span>}
          {!available && <span class="pill bad">{t("Hesabınızda görünmüyor")}</span>}
        </div>
        {(m.note || m.deprecated) && <div class="muted small">{t(m.note || m.deprecated)}</div>}
        <div class="small price-line">
          {t("Girdi")} {priceText(m.in)} · {t("Çıktı")} {priceText(m.out)} <span class="muted">/ 1M token</span>
          {audio && (
            <span class="muted">
              {" · "}
              {t("ses")} {priceText(m.audio_in)}
            </span>
          )}
        </div>
        {comingSteps(m, catalog.asOf).map((s) => (
          <div class="small step-line">
            {"⚠ "}
            {t("{d} tarihinden itibaren", { d: dateText(s.from) })}: {t("Girdi")} {priceText(s.in)} · {t("Çıktı")} {priceText(s.out)}
          </div>
        ))}
      </div>
      <div class="model-cost">
        <div class="big">≈ {priceText(m.per1000)}</div>
        <div class="muted small">
          {t("1.000 cevap")}
          {per1000Lira(m.per1000, usdTry)}
        </div>
      </div>
    </label>
  );
}

export function ModelPicker({ catalog, live, model, usdTry, onPick }: { catalog?: Catalog; live?: string[]; model: string; usdTry?: number | null; onPick: (m: CatalogModel) => void }) {
  if (!catalog) return <p class="muted">{t("Model listesi yükleniyor…")}</p>;
  const models = Array.isArray(catalog.models) ? catalog.models : [];
  const rows = (list: CatalogModel[]) => list.map((m) => <ModelRow m={m} catalog={catalog} live={live} model={model} usdTry={usdTry} onPick={onPick} />);
  const leaving = models.filter((m) => m.tier === "kaldiriliyor");
  return (
    <div class="model-picker">
      {modelGroups.map((g) => (
        <div class="model-group" data-tier={g.tier}>
          <h4>
            {t(g.name)} <span class="muted small">— {t(g.note)}</span>
          </h4>
          {rows(models.filter((m) => m.tier === g.tier))}
        </div>
      ))}
      {leaving.length > 0 && (
        <details class="model-group" data-tier="kaldiriliyor">
          <summary>{t("Kaldırılmakta olan modeller")}</summary>
          {rows(leaving)}
        </details>
      )}
      <p class="muted small mt">
        {tokensNote(catalog.tokens)} {t("Fiyatlar ücretli katmandır ({d}, kaynak:", { d: dateText(catalog.asOf) })}{" "}
        <a href={catalog.source} target="_blank" rel="noopener noreferrer">
          {noScheme(catalog.source)}
        </a>
        {t("); ücretsiz katmanda kullanıyorsanız ödeme yoktur (günlük sınır vardır).")}
        {!usdTry && <> {t("TL karşılığı için aşağıdan kuru girin.")}</>}
      </p>
    </div>
  );
}

export interface TestAnswer {
  ok: boolean;
  ms?: number;
  sample?: string;
  error?: string;
}

export function ProfileEditor({
  info,
  initial,
  usdTry,
  onSaved,
  onCancel,
}: {
  info?: Rec;
  initial?: Rec | null;
  usdTry?: number | null;
  onSaved: (id: string, answer: TestAnswer) => void;
  onCancel?: () => void;
}) {
  const [form, setForm] = useState<Rec>(() => initialForm(info, initial));
  const [key, setKey] = useState("");
  // A key saved from this editor counts as stored for the saves that follow.
  const [stored, setStored] = useState(initial?.hasKey === true);
  const [catalog] = useLoader<Catalog>(() => apiCall("ai:modelCatalog"));
  const [live, setLive] = useState<string[] | undefined>(undefined);
  const [answer, setAnswer] = useState<TestAnswer | null>(null);
  const [busy, error, run] = useBusy();

  const provider = info?.providers?.[form.type] ?? {};
  const set = (patch: Rec) => setForm((f) => ({ ...f, ...patch }));
  const manual = manualPrices(form, catalog);
  const listed = isListed(catalog, form.model);
  const others = otherModels(live, catalog);
  const caps = form.caps ?? {};

  const checkModels = () =>
    run(async () => {
      const list = await apiCall("ai:listModels", form, key);
      setLive(Array.isArray(list) ? list.map(String) : []);
    });

  const save = () =>
    run(async () => {
      if (!String(form.model ?? "").trim()) throw new Error(t("Model seçin"));
      if (provider.needsKey === true && !key && !stored) throw new Error(t("API anahtarını girin"));
      const id = String(await apiCall("ai:saveProfile", savePayload(form, catalog), key));
      // the next save from this editor changes this connection instead of making another
      set({ id });
      if (key) setStored(true);
      setAnswer(null);
      let result: TestAnswer;
      try {
        result = await apiCall("ai:test", id);
      } catch (e) {
        result = { ok: false, error: e instanceof Error ? e.message : String(e) };
      }
      setAnswer(result);
      onSaved(id, result);
    });

  return (
    <div class="profile-editor col" style={{ gap: 12 }}>
      <Notice kind="info">
        {provider.note ? t(String(provider.note)) + " " : ""}
        {t("Konuşmalar Google'a gönderilir.")}
      </Notice>
      <p class="muted small mb0">
        {t("Anahtarı")}{" "}
        <a href={KEY_PAGE} target="_blank" rel="noopener noreferrer">
          {noScheme(KEY_PAGE)}
        </a>{" "}
        {t(
          "adresinden ücretsiz alın. Ücretsiz katmanla başlayabilirsiniz; günlük istek sınırı vardır ve Google ücretsiz katmandaki içerikleri ürün geliştirmede kullanabilir. Müşteri bilgisi (ad, telefon, adres) işlendiği için yoğun kullanımda faturalandırması açık (ücretli) proje önerilir.",
        )}
      </p>
      <div class="grid g2">
        <Field label={t("Ad")}>
          <input id="pe-name" value={form.name ?? ""} onInput={(e) => set({ name: (e.currentTarget as HTMLInputElement).value })} />
        </Field>
        <Field
          label={t("API anahtarı")}
          hint={initial?.hasKey ? t("Kayıtlı anahtar var; değiştirmek için yenisini yazın.") : info?.keysInMemory === true ? t("Geliştirme kipinde yalnız bellekte tutulur; motor kapanınca silinir.") : t("İşletim sisteminin anahtar deposunda şifreli saklanır.")}
        >
          <input
            id="pe-key"
            type="password"
            autocomplete="off"
            placeholder={initial?.hasKey ? "••••••••" : undefined}
            value={key}
            onInput={(e) => setKey((e.currentTarget as HTMLInputElement).value)}
          />
        </Field>
      </div>
      <Field
        label={t("Bu anahtar hangi katmanda?")}
        hint={t("Google AI Studio'da projeye faturalandırma (ödeme yöntemi) eklediyseniz ücretli, eklemediyseniz ücretsizdir. Kullanım ekranındaki maliyet buna göre hesaplanır.")}
      >
        <div class="row" id="pe-tier">
          <label class="row">
            <input type="radio" name="tier" value="ucretsiz" checked={form.tier === "ucretsiz"} onChange={() => set({ tier: "ucretsiz" })} />
            {t("Ücretsiz katman")}
          </label>
          <label class="row">
            <input type="radio" name="tier" value="ucretli" checked={form.tier !== "ucretsiz"} onChange={() => set({ tier: "ucretli" })} />
            {t("Ücretli (faturalandırma açık)")}
          </label>
        </div>
      </Field>
      {form.tier === "ucretsiz" && (
        <Notice kind="warn">
          {t("Ücretsiz katmanda günlük istek sınırı vardır ve Google konuşmaları ürün geliştirmede kullanabilir. Müşteri bilgisi işlendiği için ücretli bir anahtarı da sıraya eklemenizi öneririz.")}
        </Notice>
      )}
      <div class="row between">
        <h3 class="mb0">{t("Model")}</h3>
        <button
          type="button"
          class="btn sm"
          id="pe-live"
          title={t("Anahtarınızla erişilebilen modelleri Google'dan getirir")}
          disabled={busy || (!key && !stored)}
          onClick={checkModels}
        >
          {live ? t("Hesaptaki modeller yenilendi ✓") : t("Hesabımdaki modelleri kontrol et")}
        </button>
      </div>
      <ModelPicker
        catalog={catalog}
        live={live}
        model={form.model}
        usdTry={usdTry}
        onPick={(m) => set({ model: m.id, price_auto: true, price_in: m.in, price_out: m.out })}
      />
      {others.length > 0 && (
        <Field label={t("Diğer modeller (hesabınızda var, fiyatı listede yok)")}>
          <select
            id="pe-other"
            value={listed ? "" : form.model}
            onChange={(e) => {
              const id = (e.currentTarget as HTMLSelectElement).value;
              if (id) set({ model: id, price_auto: false, price_in: "", price_out: "" });
            }}
          >
            <option value="">—</option>
            {others.map((id) => (
              <option value={id}>{id}</option>
            ))}
          </select>
        </Field>
      )}
      {manual ? (
        <div id="pe-manual">
          <div class="grid g2">
            <Field label={t("Girdi fiyatı")} hint={t("USD / 1M token")}>
              <input id="pe-price-in" type="number" step="0.01" value={form.price_in ?? ""} onInput={(e) => set({ price_in: (e.currentTarget as HTMLInputElement).value, price_auto: false })} />
            </Field>
            <Field label={t("Çıktı fiyatı")} hint={t("USD / 1M token")}>
              <input id="pe-price-out" type="number" step="0.01" value={form.price_out ?? ""} onInput={(e) => set({ price_out: (e.currentTarget as HTMLInputElement).value, price_auto: false })} />
            </Field>
          </div>
          <p class="muted small mb0">
            {t("Bu model için fiyatı elle girin; ücretsiz katmanda 0 yazabilirsiniz.")}{" "}
            {listed && (
              <button type="button" class="link-btn" id="pe-auto" onClick={() => set({ price_auto: true })}>
                {t("Listedeki fiyatı kullan")}
              </button>
            )}
          </p>
        </div>
      ) : (
        <p class="muted small mb0">
          {t("Kullanım maliyeti listedeki güncel fiyatla, planlı fiyat değişiklikleri de dikkate alınarak hesaplanır.")}{" "}
          <button type="button" class="link-btn" id="pe-hand" onClick={() => set({ price_auto: false })}>
            {t("Fiyatı elle gir")}
          </button>
        </p>
      )}
      <h3 class="mb0">{t("Yetenekler")}</h3>
      <div class="row" id="pe-caps">
        {(
          [
            ["text", "Metin"],
            ["vision", "Görsel anlama"],
            ["audio", "Sesli mesaj"],
            ["tools", "Araç çağırma"],
          ] as [string, string][]
        ).map(([k, label]) => (
          <label class="row">
            <input
              type="checkbox"
              data-cap={k}
              checked={!!caps[k]}
              disabled={k === "text"}
              onChange={(e) => set({ caps: { ...caps, [k]: (e.currentTarget as HTMLInputElement).checked } })}
            />
            {t(label)}
          </label>
        ))}
      </div>
      {error && <Notice kind="bad">{error}</Notice>}
      {answer &&
        (answer.ok ? (
          <Notice kind="info" icon="check">
            {t("Bağlantı çalışıyor")} — {secondsText(answer.ms)} · “{answer.sample}”
          </Notice>
        ) : (
          <Notice kind="bad">
            {t("Bağlantı denemesi başarısız")}: {translateMessage(String(answer.error ?? ""))}
          </Notice>
        ))}
      <div class="row">
        <button type="button" class="btn primary" id="pe-save" disabled={busy} onClick={save}>
          {busy ? t("Deneniyor…") : t("Kaydet ve bağlantıyı test et")}
        </button>
        {onCancel && (
          <button type="button" class="btn" id="pe-close" onClick={onCancel}>
            {t("Kapat")}
          </button>
        )}
      </div>
    </div>
  );
}
