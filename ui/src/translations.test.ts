import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { sourceTexts, translations } from "./translations";

const braces = (s: string) => [...s.matchAll(/\{([^{}]+)\}/g)].map((m) => m[1]).sort();

// The texts the page sources hand to translate, whatever the call looks like: literals in any
// quote style, either side of a condition or a fallback, constants, the return values of local
// functions, the arguments given to a local helper's parameter, the items of a list walked by a
// callback, and the values of the tables read (record values, members of table rows and JSX
// attributes of the same name, tuple places). `dynamic` lists arguments that lead to no text.
export function translatedTexts(files: [string, string][]): { texts: string[]; dynamic: string[] } {
  const texts: string[] = [];
  const dynamic: string[] = [];
  const members = new Set<string>(); // property names whose table values are translated
  const props = new Set<string>(); // "Component.prop" of components that translate that prop
  const parsed = files.map(([file, src]) =>
    ts.createSourceFile(file, src, ts.ScriptTarget.Latest, true, file.endsWith("x") ? ts.ScriptKind.TSX : ts.ScriptKind.TS),
  );

  const unwrap = (e: ts.Expression): ts.Expression => {
    while (ts.isParenthesizedExpression(e) || ts.isAsExpression(e) || ts.isNonNullExpression(e) || ts.isSatisfiesExpression(e)) e = e.expression;
    return e;
  };
  const isText = (e: ts.Node): e is ts.StringLiteral | ts.NoSubstitutionTemplateLiteral =>
    ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e);
  const each = (root: ts.Node, fn: (n: ts.Node) => void) => {
    const go = (n: ts.Node) => {
      fn(n);
      ts.forEachChild(n, go);
    };
    go(root);
  };

  for (const sf of parsed) {
    const seen = new Set<ts.Node>();
    // A local constant's value, or a local function (declared or held by a constant).
    // Looked up in this file first, then in the others (imports).
    const declared = (name: string): ts.Node | undefined => {
      let found: ts.Node | undefined;
      for (const f of [sf, ...parsed.filter((x) => x !== sf)]) {
        each(f, (n) => {
          if (found) return;
          if (ts.isVariableDeclaration(n) && ts.isIdentifier(n.name) && n.name.text === name && n.initializer) found = n.initializer;
          else if (ts.isFunctionDeclaration(n) && n.name?.text === name) found = n;
        });
        if (found) break;
      }
      return found;
    };
    const functionName = (fn: ts.Node): string | undefined => {
      if (ts.isFunctionDeclaration(fn)) return fn.name?.text;
      if (ts.isVariableDeclaration(fn.parent) && ts.isIdentifier(fn.parent.name)) return fn.parent.name.text;
      return undefined;
    };
    // The items of a list expression (a literal array or a constant holding one).
    const listItems = (list: ts.Expression): readonly ts.Expression[] | undefined => {
      let l: ts.Node = unwrap(list);
      if (ts.isIdentifier(l)) {
        const given = propValues(l);
        if (given) return given.flatMap((v) => listItems(v) ?? []);
      }
      if (ts.isCallExpression(l) && ts.isPropertyAccessExpression(l.expression) && /^(filter|slice|concat|sort)$/.test(l.expression.name.text))
        return listItems(l.expression.expression);
      if (ts.isIdentifier(l)) l = declared(l.text) ?? l;
      l = ts.isExpression(l as ts.Expression) ? unwrap(l as ts.Expression) : l;
      return ts.isArrayLiteralExpression(l) ? l.elements : undefined;
    };
    // The values given at every use of a component for a prop that the identifier destructures.
    const propValues = (id: ts.Identifier): ts.Expression[] | undefined => {
      for (let n: ts.Node | undefined = id.parent; n; n = n.parent) {
        if (!ts.isFunctionLike(n) || !n.parameters.length) continue;
        const b = n.parameters[0].name;
        const component = functionName(n);
        if (!ts.isObjectBindingPattern(b) || !component || !/^[A-Z]/.test(component)) continue;
        const el = b.elements.find((x) => ts.isIdentifier(x.name) && x.name.text === id.text);
        if (!el) continue;
        const prop = el.propertyName && ts.isIdentifier(el.propertyName) ? el.propertyName.text : id.text;
        const out: ts.Expression[] = [];
        for (const f of parsed)
          each(f, (a) => {
            if (!ts.isJsxAttribute(a) || a.name.getText(f) !== prop || !a.initializer || !ts.isJsxExpression(a.initializer)) return;
            const tag = a.parent.parent.tagName.getText(f);
            if (tag === component && a.initializer.expression) out.push(a.initializer.expression);
          });
        return out;
      }
      return undefined;
    };
    const callbackList = (fn: ts.Node): ts.Expression | undefined => {
      const call = fn.parent;
      return ts.isCallExpression(call) && ts.isPropertyAccessExpression(call.expression) && call.arguments[0] === fn
        ? call.expression.expression
        : undefined;
    };

    // The rows an object expression is one of: an item of a known list (a callback's item, a
    // found or indexed element) or an object a local function returns; undefined when unknown.
    const rowsOf = (expr: ts.Expression): ts.ObjectLiteralExpression[] | undefined => {
      const e = unwrap(expr);
      const objects = (items: readonly ts.Expression[] | undefined) =>
        items?.map(unwrap).filter((x): x is ts.ObjectLiteralExpression => ts.isObjectLiteralExpression(x));
      if (ts.isElementAccessExpression(e)) return objects(listItems(e.expression));
      if (ts.isCallExpression(e) && ts.isPropertyAccessExpression(e.expression) && e.expression.name.text === "find")
        return objects(listItems(e.expression.expression));
      if (ts.isCallExpression(e) && ts.isIdentifier(e.expression)) {
        const fn = declared(e.expression.text);
        if (!fn || !ts.isFunctionLike(fn)) return undefined;
        const out: ts.ObjectLiteralExpression[] = [];
        const body = (fn as ts.ArrowFunction).body;
        const add = (x: ts.Expression | undefined) => {
          const o = x && unwrap(x);
          if (o && ts.isObjectLiteralExpression(o)) out.push(o);
        };
        if (body && !ts.isBlock(body)) add(body);
        else each(fn, (n) => ts.isReturnStatement(n) && add(n.expression));
        return out.length ? out : undefined;
      }
      if (!ts.isIdentifier(e)) return undefined;
      for (let n: ts.Node | undefined = e.parent; n; n = n.parent) {
        if (!ts.isFunctionLike(n)) continue;
        const i = n.parameters.findIndex((p) => ts.isIdentifier(p.name) && p.name.text === e.text);
        if (i < 0) continue;
        const list = callbackList(n);
        return i === 0 && list ? objects(listItems(list)) : undefined;
      }
      const d = declared(e.text);
      return d && ts.isExpression(d as ts.Expression) && !ts.isFunctionLike(d) ? rowsOf(d as ts.Expression) : undefined;
    };

    const returns = (fn: ts.Node): boolean => {
      if (seen.has(fn)) return true;
      seen.add(fn);
      if (ts.isArrowFunction(fn) && !ts.isBlock(fn.body)) return collect(fn.body);
      let ok = true;
      each(fn, (n) => {
        if (ts.isReturnStatement(n) && n.expression) ok = collect(n.expression) && ok;
      });
      return ok;
    };

    const traceIdentifier = (id: ts.Identifier): boolean => {
      const name = id.text;
      for (let n: ts.Node | undefined = id.parent; n; n = n.parent) {
        if (!ts.isFunctionLike(n)) continue;
        const fn = n;
        for (const [i, p] of fn.parameters.entries()) {
          const b = p.name;
          if (ts.isObjectBindingPattern(b)) {
            const el = b.elements.find((x) => ts.isIdentifier(x.name) && x.name.text === name);
            if (el) {
              const member = el.propertyName && ts.isIdentifier(el.propertyName) ? el.propertyName.text : name;
              const component = functionName(fn);
              const list = callbackList(fn);
              const rows = list && i === 0 ? listItems(list) : undefined;
              if (rows) {
                let ok = true;
                for (const row of rows.map(unwrap).filter(ts.isObjectLiteralExpression)) {
                  const m = row.properties.find((x) => ts.isPropertyAssignment(x) && x.name.getText(row.getSourceFile()) === member);
                  if (m && ts.isPropertyAssignment(m)) ok = collect(m.initializer) && ok;
                }
                return ok;
              }
              if (i === 0 && component && /^[A-Z]/.test(component)) props.add(component + "." + member);
              else members.add(member);
              return true;
            }
          } else if (ts.isArrayBindingPattern(b)) {
            const index = b.elements.findIndex((x) => ts.isBindingElement(x) && ts.isIdentifier(x.name) && x.name.text === name);
            const list = callbackList(fn);
            if (index >= 0 && list) {
              let ok = true;
              for (const row of listItems(list) ?? []) {
                const r = unwrap(row);
                if (ts.isArrayLiteralExpression(r) && r.elements[index]) ok = collect(r.elements[index]) && ok;
              }
              return ok && !!listItems(list);
            }
          } else if (b.text === name) {
            const list = callbackList(fn);
            if (list && i === 0) {
              const items = listItems(list);
              return !!items && items.every((x) => collect(x));
            }
            const fname = functionName(fn);
            if (!fname || seen.has(p)) return !!fname;
            seen.add(p);
            let ok = true;
            each(sf, (c) => {
              if (ts.isCallExpression(c) && ts.isIdentifier(c.expression) && c.expression.text === fname && c.arguments[i])
                ok = collect(c.arguments[i]) && ok;
            });
            return ok;
          }
        }
      }
      const d = declared(name);
      if (!d) return false;
      return ts.isFunctionDeclaration(d) ? false : collect(d as ts.Expression);
    };

    const collect = (expr: ts.Expression): boolean => {
      const e = unwrap(expr);
      if (isText(e)) {
        texts.push(e.text);
        return true;
      }
      if (e.kind === ts.SyntaxKind.NullKeyword || (ts.isIdentifier(e) && e.text === "undefined")) return true;
      const both = (a: ts.Expression, b: ts.Expression) => {
        const x = collect(a);
        return collect(b) && x;
      };
      if (ts.isConditionalExpression(e)) return both(e.whenTrue, e.whenFalse);
      if (ts.isBinaryExpression(e) && (e.operatorToken.kind === ts.SyntaxKind.BarBarToken || e.operatorToken.kind === ts.SyntaxKind.QuestionQuestionToken))
        return both(e.left, e.right);
      if (ts.isCallExpression(e) && ts.isIdentifier(e.expression)) {
        if (e.expression.text === "String" && e.arguments.length === 1) return collect(e.arguments[0]);
        const fn = declared(e.expression.text);
        if (fn && (ts.isFunctionDeclaration(fn) || ts.isArrowFunction(fn) || ts.isFunctionExpression(fn))) return returns(fn);
        return false;
      }
      if (ts.isElementAccessExpression(e)) {
        let table: ts.Node = unwrap(e.expression);
        if (ts.isIdentifier(table)) table = declared(table.text) ?? table;
        if (ts.isObjectLiteralExpression(table))
          return table.properties.every((p) => ts.isPropertyAssignment(p) && collect(p.initializer));
        if (ts.isArrayLiteralExpression(table)) return table.elements.every((x) => collect(x));
        return false;
      }
      if (ts.isPropertyAccessExpression(e)) {
        const rows = rowsOf(e.expression);
        if (!rows) {
          members.add(e.name.text);
          return true;
        }
        let ok = true;
        for (const row of rows) {
          const m = row.properties.find((p) => ts.isPropertyAssignment(p) && p.name.getText(row.getSourceFile()) === e.name.text);
          if (m && ts.isPropertyAssignment(m)) ok = collect(m.initializer) && ok;
        }
        return ok;
      }
      if (ts.isIdentifier(e)) return traceIdentifier(e);
      return false;
    };

    each(sf, (n) => {
      if (ts.isCallExpression(n) && ts.isIdentifier(n.expression) && (n.expression.text === "t" || n.expression.text === "translate") && n.arguments.length) {
        if (!collect(n.arguments[0])) dynamic.push(`${sf.fileName}: ${n.arguments[0].getText(sf)}`);
      }
    });
  }

  const literals = (expr: ts.Expression): string[] => {
    const e = unwrap(expr);
    if (isText(e)) return [e.text];
    if (ts.isConditionalExpression(e)) return [...literals(e.whenTrue), ...literals(e.whenFalse)];
    return [];
  };

  // The tables in every source: members of rows (objects in a list or a record, or returned)
  // and the attributes given to the components that translate them.
  for (const sf of parsed) {
    each(sf, (n) => {
      if (ts.isPropertyAssignment(n) && (ts.isIdentifier(n.name) || ts.isStringLiteral(n.name)) && members.has(n.name.text)) {
        const row = n.parent;
        let up: ts.Node = row.parent;
        while (up && ts.isParenthesizedExpression(up)) up = up.parent;
        const inTable =
          ts.isObjectLiteralExpression(row) &&
          (ts.isArrayLiteralExpression(up) || ts.isPropertyAssignment(up) || ts.isReturnStatement(up) || ts.isArrowFunction(up));
        if (inTable) texts.push(...literals(n.initializer));
      }
      const tag = ts.isJsxAttribute(n) && ts.isJsxAttributes(n.parent) ? n.parent.parent.tagName.getText(sf) : "";
      if (ts.isJsxAttribute(n) && ts.isIdentifier(n.name) && props.has(tag + "." + n.name.text) && n.initializer) {
        const v = ts.isJsxExpression(n.initializer) && n.initializer.expression ? unwrap(n.initializer.expression) : n.initializer;
        if (isText(v)) texts.push(v.text);
      }
    });
  }
  return { texts: texts.filter((x) => x !== ""), dynamic };
}

// The error texts of the engine's sources that may reach the page, with each value (a format's
// verb, a concatenated tail) as NUL: the literals given to Error, errorf and a format inside
// Error, adjacent literals joined, the constants an Error is made of, and sentinels.
export function engineErrorTexts(files: [string, string][]): string[] {
  const lit = String.raw`("(?:[^"\\]|\\.)*"(?:\s*"(?:[^"\\]|\\.)*")*)`;
  const unquote = (s: string) =>
    s.trim().slice(1, -1).replace(/"\s*"/g, "").replace(/\\"/g, '"').replace(/\\n/g, "\n").replace(/\\\\/g, "\\");
  const verb = /%[-+ 0#]*\d*(?:\.\d+)?[vsdqxXfgetcTw]/g;
  const consts = new Map<string, string>();
  for (const [, src] of files)
    for (const m of src.matchAll(new RegExp(String.raw`\b(k[A-Z]\w*)\b(?:\[\])?\s*=\s*` + lit, "g"))) consts.set(m[1], unquote(m[2]));
  const out = new Set<string>();
  for (const [, src] of files) {
    const call = new RegExp(String.raw`\b(?:Error(?:::withSentinel)?|errorf)\(\s*(?:format\(\s*|std::string\(\s*)?` + lit + String.raw`(\s*\)?\s*\+)?`, "g");
    for (const m of src.matchAll(call)) out.add(unquote(m[1]).replace(/%%/g, "%").replace(verb, "\0") + (m[2] ? "\0" : ""));
    for (const m of src.matchAll(/\bError(?:::withSentinel)?\(\s*(k[A-Z]\w*)\s*[,)]/g)) if (consts.has(m[1])) out.add(consts.get(m[1])!);
    for (const m of src.matchAll(new RegExp(String.raw`Sentinel\s+\w+\{` + lit, "g"))) out.add(unquote(m[1]));
  }
  return [...out];
}

// The formats of the engine's log rows (logf, logLine with a literal), values as NUL.
export function engineLogTexts(files: [string, string][]): string[] {
  const out = new Set<string>();
  const verb = /%[-+ 0#]*\d*(?:\.\d+)?[vsdqxXfgetcTw]/g;
  for (const [, src] of files)
    for (const m of src.matchAll(/\blog(?:f|Line)\(\s*"\w+",\s*"((?:[^"\\]|\\.)*)"/g))
      out.add(m[1].replace(/\\"/g, '"').replace(/%%/g, "%").replace(verb, "\0"));
  return [...out];
}

function pageSources(dir: string): [string, string][] {
  const out: [string, string][] = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...pageSources(p));
    else if (/\.tsx?$/.test(e.name) && !/\.test\./.test(e.name) && !e.name.startsWith("translations")) out.push([e.name, readFileSync(p, "utf8")]);
  }
  return out;
}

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

  it("keeps file extensions left to right inside Arabic texts", () => {
    // a dot before Latin letters, outside a left-to-right isolate, flips to the word's end
    const bare = (text: string) => text.replace(/\u2066[^\u2069]*\u2069/g, "").match(/(?<![A-Za-z0-9])\.[a-z]{2,5}\b/g) ?? [];
    expect(bare("ملف (.ics)")).toEqual([".ics"]);
    expect(bare("ملف (\u2066.ics\u2069) whisper.cpp")).toEqual([]);
    expect(sourceTexts.filter((k) => bare(translations.ar[k]).length)).toEqual([]);
  });

  it("sees the texts of every call form", () => {
    const page = `
      const rows: [string, string][] = [["a", "Tuple bir"], ["b", "Tuple iki"]];
      const samples = ["Örnek bir", "Örnek iki"];
      const labels: Record<string, string> = { a: "Kayıt bir", b: "Kayıt iki" };
      const other = { label: "çevrilmez", hint: "bu da" };
      const icon = <Icon hint="çevrilmez" />;
      const badge = (n: number) => ({ text: n ? "Rozet" : "Boş" });
      function F({ hint }: { hint: string }) { return t(hint); }
      function problem(n: number) { if (n) return "Sorun"; return ""; }
      const field = (label: string) => <b>{t(label)}</b>;
      const v = t("Çift") + t('Tek "tırnak"') + t(\`Ters\`) + t(ok ? "Evet" : 'Hayır') + t(k.note || "Yedek") + t(badge(1).text);
      const w = translate(
        "Satır"
      );
      rows.map(([code, text]) => t(text));
      samples.map((s) => t(s));
      kinds.map((k) => t(k.label));
      const p = problem(1);
      const q = t(p) + t(labels[code]) + field("Parametre");
      const j = <F hint="Öznitelik" />;
      const k = t(someCall()) + t(\`\${n} tane\`);
    `;
    const table = `export const kinds = [{ code: "x", label: "Üye" }];`;
    const { texts, dynamic } = translatedTexts([["page.tsx", page], ["table.ts", table]]);
    expect(texts.sort()).toEqual(
      ["Tuple bir", "Tuple iki", "Örnek bir", "Örnek iki", "Kayıt bir", "Kayıt iki", "Rozet", "Boş", "Sorun", "Parametre", "Üye", "Çift",
        'Tek "tırnak"', "Ters", "Evet", "Hayır", "Yedek", "Satır", "Öznitelik"].sort(),
    );
    expect(dynamic).toEqual(["page.tsx: someCall()", "page.tsx: `${n} tane`"]);
  });

  it("finds the engine's error texts in every form they are written", () => {
    const src = `
      constexpr const char* kGone = "yok oldu";
      return Error("düz hata");
      return errorf("%s silinemedi: %w", name, err);
      return Error(format("görsel çok büyük: %dx%d piksel", w, h));
      return Error("bilinmeyen çağrı: " + ch);
      return Error(std::string("yazılamadı: ") + why);
      return Error("uzun bir "
                   "hata");
      if (x) return Error(kGone);
      inline const Sentinel stoppedErr{"durduruldu"};
      return Error::withSentinel("sınır aşıldı", ErrZipLimit);
    `;
    expect(engineErrorTexts([["a.cpp", src]]).sort()).toEqual(
      ["yok oldu", "düz hata", "\0 silinemedi: \0", "görsel çok büyük: \0x\0 piksel", "bilinmeyen çağrı: \0", "yazılamadı: \0",
        "uzun bir hata", "durduruldu", "sınır aşıldı"].sort(),
    );
  });

  // Every Turkish error of the engine can reach the page, which shows it through this table.
  it("has a row for every Turkish error text of the engine", () => {
    const dir = join(__dirname, "../../engine");
    // every subsystem folder; a walk that finds no sources would pass on nothing
    const files = (readdirSync(dir, { recursive: true }) as string[])
      .filter((f) => /\.(cpp|h)$/.test(f))
      .map((f): [string, string] => [f, readFileSync(join(dir, f), "utf8")]);
    expect(files.length).toBeGreaterThan(40);
    const shapes = new Set(sourceTexts.map((k) => k.replace(/\{[^{}]+\}/g, "\0")));
    const turkish = (s: string) => /[çğıöşüÇĞİÖŞÜâîû]/.test(s);
    const missing = engineErrorTexts(files).filter((e) => turkish(e) && !shapes.has(e));
    expect(missing.map((e) => e.replace(/\0/g, "{…}"))).toEqual([]);
    // the usage page shows the log rows through the same table
    const logs = engineLogTexts(files).filter((e) => turkish(e) && !shapes.has(e));
    expect(logs.map((e) => e.replace(/\0/g, "{…}"))).toEqual([]);
    expect(engineLogTexts([["a.cpp", 'logf("warn", "medya indirilemedi: %v", err); logLine("info", "düz");']])).toEqual(["medya indirilemedi: \0", "düz"]);
  });

  // Parsing every page source takes seconds on a loaded machine: more than the default cap.
  it("covers every text the page code translates", { timeout: 60000 }, () => {
    const keys = new Set(sourceTexts);
    const { texts, dynamic } = translatedTexts(pageSources(__dirname));
    expect(texts.filter((k) => !keys.has(k))).toEqual([]);
    expect(dynamic).toEqual([]);
  });
});
