import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { sourceTexts, translations } from "./translations";

const braces = (s: string) => [...s.matchAll(/\{([^{}]+)\}/g)].map((m) => m[1]).sort();

describe("translation table", () => {
  it("has every source text in all five languages with the same placeholders", () => {
    expect(new Set(sourceTexts).size).toBe(sourceTexts.length);
    const problems: string[] = [];
    for (const lang of ["en", "es", "pt", "id", "ar"]) {
      const table = translations[lang];
      expect(Object.keys(table).sort()).toEqual([...sourceTexts].sort());
      for (const key of sourceTexts) {
        const text = table[key];
        if (!text || !text.trim()) problems.push(`${lang}: empty: ${key}`);
        else if (braces(text).join() !== braces(key).join()) problems.push(`${lang}: placeholders: ${key} -> ${text}`);
      }
    }
    expect(problems).toEqual([]);
  });

  it("covers every literal text the page code translates", () => {
    const dir = join(__dirname);
    const missing: string[] = [];
    const keys = new Set(sourceTexts);
    const walk = (d: string) => {
      for (const e of readdirSync(d, { withFileTypes: true })) {
        const p = join(d, e.name);
        if (e.isDirectory()) walk(p);
        else if (/\.tsx?$/.test(e.name) && !/\.test\./.test(e.name) && !e.name.startsWith("translations")) {
          const src = readFileSync(p, "utf8");
          for (const m of src.matchAll(/\b(?:t|label|title|hint|text|group|kpi|pending)\s*[(:]\s*"((?:[^"\\]|\\.)*)"/g)) {
            const key = JSON.parse(`"${m[1]}"`);
            if (!keys.has(key)) missing.push(`${e.name}: ${key}`);
          }
        }
      }
    };
    walk(dir);
    expect(missing).toEqual([]);
  });
});
