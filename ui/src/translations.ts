// The translation table: one row per Turkish source text, tab-separated, in the columns
// tr, en, es, pt, id, ar. The Turkish text is the key.
import table from "./translations.tsv?raw";

export const TABLE_LANGUAGES = ["en", "es", "pt", "id", "ar"] as const;

export const sourceTexts: string[] = [];
export const translations: Record<string, Record<string, string>> = {};
for (const lang of TABLE_LANGUAGES) translations[lang] = {};

for (const line of table.split("\n")) {
  if (!line) continue;
  const [key, ...texts] = line.split("\t");
  sourceTexts.push(key);
  TABLE_LANGUAGES.forEach((lang, i) => {
    translations[lang][key] = texts[i] ?? "";
  });
}
