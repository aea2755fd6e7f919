import { localeTag, translate as t } from "./i18n";

// Number helpers shared by the AI connection, test chat and usage pages; all follow the
// interface language's number style.

const num = (v: unknown) => {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
};

export function numberText(v: unknown): string {
  return num(v).toLocaleString(localeTag());
}

export function fixedText(v: unknown, digits: number): string {
  return num(v).toLocaleString(localeTag(), { minimumFractionDigits: digits, maximumFractionDigits: digits });
}

// "2,4 sn" style: milliseconds shown as seconds with one decimal, the unit in the language.
export function secondsText(ms: unknown): string {
  return t("{n} sn", { n: fixedText(num(ms) / 1000, 1) });
}

// Dollar prices: two decimals, anything under a cent shown as a bound.
export function priceText(v: unknown): string {
  const n = num(v);
  if (n < 0.01) return "<$0,01";
  return "$" + fixedText(n, 2);
}

// 2026-12-01 -> 1.12.2026 (the month as written).
export function dateText(ymd: unknown): string {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(String(ymd ?? ""));
  if (!m) return String(ymd ?? "");
  return `${Number(m[3])}.${m[2]}.${m[1]}`;
}
