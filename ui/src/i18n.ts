import { sourceTexts, translations } from "./translations";
import { dateFormat } from "./scale";

export interface Language {
  code: string;
  name: string;
  tag: string;
}

export const LANGUAGES: Language[] = [
  { code: "tr", name: "Türkçe", tag: "tr-TR" },
  { code: "en", name: "English", tag: "en-US" },
  { code: "es", name: "Español", tag: "es-419" },
  { code: "pt", name: "Português (Brasil)", tag: "pt-BR" },
  { code: "id", name: "Bahasa Indonesia", tag: "id-ID" },
  { code: "ar", name: "العربية", tag: "ar" },
];

const RTL = new Set(["ar"]);
const FALLBACK = "en";

let current = FALLBACK;

const known = (code: string) => LANGUAGES.some((l) => l.code === code);

export function systemLanguage(
  languages: readonly string[] | undefined = typeof navigator !== "undefined" ? navigator.languages : undefined,
  language: string | undefined = typeof navigator !== "undefined" ? navigator.language : undefined,
): string {
  const list = languages && languages.length ? languages : language ? [language] : [];
  for (const l of list) {
    const code = String(l).toLowerCase().split(/[-_]/)[0];
    if (known(code)) return code;
  }
  return FALLBACK;
}

export function resolveLanguage(wanted: unknown): string {
  return typeof wanted === "string" && known(wanted) ? wanted : systemLanguage();
}

export function setLanguage(wanted: unknown): string {
  current = resolveLanguage(wanted);
  if (typeof document !== "undefined") {
    document.documentElement.setAttribute("lang", current);
    document.documentElement.setAttribute("dir", RTL.has(current) ? "rtl" : "ltr");
  }
  return current;
}

export function currentLanguage(): string {
  return current;
}

export function localeTag(): string {
  return LANGUAGES.find((l) => l.code === current)?.tag ?? "en-US";
}

export type Values = Record<string, unknown>;

export function translate(key: string, values?: Values): string {
  return rowText(key, values);
}

// translate's work, under a name of its own: the table check follows only translate's callers.
function rowText(key: string, values?: Values): string {
  let out = key;
  if (current !== "tr") {
    const table = translations as Record<string, Record<string, string>>;
    out = table[current]?.[key] || table[FALLBACK]?.[key] || key;
  }
  if (values) {
    // Names are filled in the order given; a value holding a later name gets it filled too.
    for (const name of Object.keys(values)) {
      out = out.split("{" + name + "}").join(String(values[name]));
    }
  }
  return out;
}

// The rows whose key holds values ("bilinmeyen çağrı: {a}"), as patterns over a whole text.
interface Pattern {
  key: string;
  names: string[];
  re: RegExp;
}
let patterns: Pattern[] | null = null;
const escapeRe = (s: string) => s.replace(/[.*+?^$()|[\]\\]/g, "\\$&");
function valuePatterns(): Pattern[] {
  if (patterns) return patterns;
  patterns = [];
  for (const key of sourceTexts) {
    const parts = key.split(/\{([^{}]+)\}/);
    if (parts.length < 3) continue;
    const names: string[] = [];
    let re = "";
    parts.forEach((p, i) => {
      if (i % 2) {
        names.push(p);
        re += "([\\s\\S]+?)";
      } else re += escapeRe(p);
    });
    // a key of values alone ("{a}: {b}") says nothing by itself
    if (!parts.some((p, i) => i % 2 === 0 && /\p{L}/u.test(p))) continue;
    patterns.push({ key, names, re: new RegExp("^" + re + "$") });
  }
  // the longest fixed text first: "Gemini isteği başarısız: timeout: {a}" before "…: {a}"
  const fixed = (k: string) => k.replace(/\{[^{}]+\}/g, "").length;
  patterns.sort((a, b) => fixed(b.key) - fixed(a.key));
  return patterns;
}

// A text of the engine's or the shell's (an error, a log line): its row when it has one, else
// the row whose fixed parts it matches, with the values filled in (each translated in turn
// when it is itself such a text). Anything else stays as it is.
export function translateMessage(text: string, depth = 0): string {
  if (current === "tr" || !text) return text;
  const table = translations as Record<string, Record<string, string>>;
  if (table[current]?.[text] || table[FALLBACK]?.[text]) return rowText(text);
  if (depth > 2) return text;
  for (const p of valuePatterns()) {
    const m = p.re.exec(text);
    if (!m) continue;
    const values: Values = {};
    p.names.forEach((n, i) => {
      values[n] = translateMessage(m[i + 1], depth + 1);
    });
    return rowText(p.key, values);
  }
  // "<channel>: <error>": the name stays, the error is translated
  const named = /^([\w.:-]+): ([\s\S]+)$/.exec(text);
  if (named) {
    const rest = translateMessage(named[2], depth + 1);
    if (rest !== named[2]) return named[1] + ": " + rest;
  }
  return text;
}

const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

export function formatWhen(ms: number | null | undefined, now: number = Date.now()): string {
  if (!ms) return "";
  const d = new Date(ms);
  if (sameDay(d, new Date(now))) return dateFormat(localeTag(), TIME_ONLY).format(d);
  return dateFormat(localeTag(), DAY_AND_TIME).format(d);
}

const TIME_ONLY: Intl.DateTimeFormatOptions = { hour: "2-digit", minute: "2-digit" };
const DAY_AND_TIME: Intl.DateTimeFormatOptions = { day: "2-digit", month: "2-digit", hour: "2-digit", minute: "2-digit" };

// Search text as the owner means it whatever the language: the Turkish İ, I, ı and i are one
// letter, and the dot that lower-casing İ leaves as a combining mark is dropped. Both sides of a
// comparison go through this.
export function foldForSearch(s: string): string {
  return s
    .normalize("NFD")
    .replace(/\u0307/g, "")
    .replace(/[Iı]/g, "i")
    .toLowerCase()
    .normalize("NFC");
}
