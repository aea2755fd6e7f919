import { useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { localeTag, translate as t, translateMessage } from "./i18n";
import type { PageContext } from "./page";
import { fixedText, numberText, secondsText } from "./aiformat";
import { Notice, useLoader } from "./widgets";
import { DATE_AND_TIME, dateFormat } from "./scale";

export type Period = "today" | "week" | "month";

export const periods: [Period, string][] = [
  ["today", "Bugün"],
  ["week", "Son 7 gün"],
  ["month", "Son 30 gün"],
];

export interface UsageRow {
  profile_id: string;
  model: string;
  name: string;
  calls: number;
  inp: number;
  cached: number;
  outp: number;
  usd: number;
  try: number | null;
  avg_ms: number;
}

// The share of input read from the provider's cache; the percent sign leads in every language.
export function cachedText(row: Partial<UsageRow>): string {
  const inp = Number(row.inp) || 0;
  if (!inp) return "—";
  return "%" + Math.round((100 * (Number(row.cached) || 0)) / inp);
}

export function usdText(usd: unknown): string {
  return Number(usd) ? "$" + fixedText(usd, 4) : "—";
}

export function tryText(v: unknown): string {
  return v === null || v === undefined ? "" : "≈ " + fixedText(v, 2) + " ₺";
}

export function UsagePage(_: { ctx: PageContext }) {
  const [summary] = useLoader<Record<string, any>>(() => apiCall("usage:summary"));
  const [logs] = useLoader<Record<string, any>[]>(() => apiCall("log:recent"));
  const [period, setPeriod] = useState<Period>("today");
  if (!summary) return null;
  const rows: UsageRow[] = Array.isArray(summary[period]) ? summary[period] : [];

  return (
    <div class="col" style={{ gap: 14 }}>
      <div class="page-head">
        <div>
          <h1>{t("Kullanım")}</h1>
          <div class="sub">{t("Yapay zekâ harcaması ve hızı")}</div>
        </div>
        <div class="tabs" id="usage-tabs">
          {periods.map(([id, label]) => (
            <button class={id === period ? "on" : ""} aria-pressed={id === period} data-period={id} onClick={() => setPeriod(id)}>
              {t(label)}
            </button>
          ))}
        </div>
      </div>
      {!Number(summary.usd_try) && <Notice kind="info">{t("TL tahmini için Yapay Zekâ ekranında dolar kurunu girin.")}</Notice>}
      <div class="card">
        <table id="usage">
          <thead>
            <tr>
              <th>{t("Bağlantı")}</th>
              <th>{t("Çağrı")}</th>
              <th>{t("Girdi token")}</th>
              <th>{t("Önbellekten")}</th>
              <th>{t("Çıktı token")}</th>
              <th>{t("Tahmini tutar")}</th>
              <th>{t("Ort. yanıt süresi")}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.profile_id + "\u0000" + r.model}>
                <td>
                  <b>{r.name}</b>
                  <br />
                  <span class="small muted">{r.model}</span>
                </td>
                <td>{numberText(r.calls)}</td>
                <td>{numberText(r.inp)}</td>
                <td>{cachedText(r)}</td>
                <td>{numberText(r.outp)}</td>
                <td>
                  {usdText(r.usd)}
                  {Number(r.usd) !== 0 && tryText(r.try) && <div class="small">{tryText(r.try)}</div>}
                </td>
                <td>{secondsText(r.avg_ms)}</td>
              </tr>
            ))}
            {rows.length === 0 && (
              <tr>
                <td colSpan={7} class="muted">
                  {t("Bu aralıkta kullanım yok.")}
                </td>
              </tr>
            )}
          </tbody>
        </table>
        <p class="muted small mt mb0">
          {t(
            "Tutar, bağlantıdaki fiyatlarla yapılan tahmindir. Google aynı talimatı kısa süre içinde tekrar görünce önbellekten okur ve o kısmı 10'da 1 fiyatla sayar (ücretli katman); \"Önbellekten\" sütunu bu oranı gösterir. Ücretsiz katman bağlantılarında tutar 0 yazılır. Kesin tutar Google faturasındadır.",
          )}
        </p>
      </div>
      <details class="card" id="usage-log">
        <summary>
          <b>{t("Teknik kayıtlar")}</b>
        </summary>
        <div class="log-box mt">
          {(Array.isArray(logs) ? logs : []).map((l) => (
            <div class={l.level === "error" ? "err" : undefined}>
              {dateFormat(localeTag(), DATE_AND_TIME).format(new Date(Number(l.ts)))} [{l.level}] {translateMessage(String(l.text ?? ""))}
            </div>
          ))}
        </div>
      </details>
    </div>
  );
}
