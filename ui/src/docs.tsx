import { useState } from "preact/hooks";
import { apiCall } from "./bridge";
import { localeTag, translate as t, translateMessage } from "./i18n";
import type { PageContext } from "./page";
import { Field, Modal, Notice, useBusy, useLoader } from "./widgets";

export interface DocRow {
  id: number;
  name: string;
  kind: string;
  size: number;
  chars: number;
  chunks: number;
  active: number | boolean;
  created_at: number;
}

interface AddAnswer {
  added: { id: number; name: string }[];
  failed: { name: string; error: string }[];
}

interface Hit {
  doc: string;
  text: string;
}

const MB = 1048576;
const blankPaste = { title: String(), text: String() };

// Up to exactly one megabyte the size stays in kilobytes.
// A document's kind: its file type as written on files, or the word for a typed text.
export function kindText(kind: unknown): string {
  const k = String(kind ?? "");
  return (k === "metin" ? t("Metin") : k).toLocaleUpperCase(localeTag());
}

export function formatSize(bytes: number): string {
  const n = Number(bytes) || 0;
  if (n > MB) return (n / MB).toFixed(1) + " MB";
  return Math.max(1, Math.round(n / 1024)) + " KB";
}

export function activeChars(list: DocRow[] | undefined): number {
  return (list ?? []).reduce((sum, d) => sum + (d.active ? Number(d.chars) || 0 : 0), 0);
}

// The agent puts small knowledge bases into every prompt whole; the limit is the engine's.
export const WHOLE_LIMIT = 8000;

export function sizeHint(total: number): string {
  return total <= WHOLE_LIMIT
    ? t("Belgeler kısa: her mesajda tamamı kullanılır.")
    : t("Belgeler uzun: her mesajda en ilgili bölümler kullanılır.");
}

export function textStats(chars: number, chunks: number): string {
  const n = Number(chars) || 0;
  const shown = n.toLocaleString(localeTag());
  return t(n === 1 ? "1 karakter" : "{n} karakter", { n: shown }) + " · " + t(chunks === 1 ? "1 bölüm" : "{n} bölüm", { n: chunks });
}

export function DocsPage({ ctx }: { ctx: PageContext }) {
  const [list, reload] = useLoader<DocRow[]>(() => apiCall("docs:list"));
  const [added, setAdded] = useState<AddAnswer | null>(null);
  const [query, setQuery] = useState("");
  const [hits, setHits] = useState<Hit[] | null>(null);
  const [paste, setPaste] = useState<{ title: string; text: string } | null>(null);
  const [viewer, setViewer] = useState<{ name: string; text: string } | null>(null);
  const [busy, error, run] = useBusy();

  const rows = Array.isArray(list) ? list : [];

  const addFiles = () =>
    run(async () => {
      const out = await apiCall("docs:add");
      setAdded({
        added: Array.isArray(out?.added) ? out.added : [],
        failed: Array.isArray(out?.failed) ? out.failed : [],
      });
      await reload();
    });
  const toggle = (d: DocRow) =>
    run(async () => {
      await apiCall("docs:setActive", d.id, !d.active);
      await reload();
    });
  const remove = async (d: DocRow) => {
    if (!(await window.api.confirm(t("Belge silinsin mi?")))) return;
    await run(async () => {
      await apiCall("docs:delete", d.id);
      await reload();
    });
  };
  const view = (d: DocRow) =>
    run(async () => {
      const text = await apiCall("docs:text", d.id);
      setViewer({ name: d.name, text: String(text ?? "") });
    });
  const addText = () =>
    run(async () => {
      if (!paste) return;
      await apiCall("docs:addText", paste.title, paste.text);
      setPaste(null);
      await reload();
    });
  const search = () => {
    if (!query || busy) return;
    run(async () => {
      // no searchable word at all answers null: shown as no match
      const out = await apiCall("docs:search", query);
      setHits(Array.isArray(out) ? out : []);
    });
  };

  // a cancelled dialog answers two empty lists: nothing to show then
  const showAdded = added && (added.added.length > 0 || added.failed.length > 0);

  return (
    <div class="col" style={{ gap: 14 }}>
      <div class="page-head">
        <div class="head-text">
          <h1>{t("Belgeler")}</h1>
          <div class="sub">
            {t("Fiyat listesi, hizmet broşürü, iade politikası, ürün kataloğu, sık sorular… Temsilci müşterinin sorusuna bu belgelerden cevap verir.")}
          </div>
        </div>
        <div class="row">
          <button class="btn" id="doc-paste" disabled={busy} onClick={() => setPaste({ ...blankPaste })}>
            {t("Metin yapıştır")}
          </button>
          <button class="btn primary" id="doc-add" disabled={busy} onClick={addFiles}>
            {"+ "}
            {t("Belge ekle")}
          </button>
        </div>
      </div>

      <Notice kind="info">
        {t("Desteklenen: PDF, Word (.docx), Excel (.xlsx), PowerPoint (.pptx), metin (.txt, .md, .csv), web sayfası (.html). Metin bu bilgisayarda çıkarılır; müşteri bir şey sorduğunda yalnız ilgili bölümler yapay zekâya gönderilir. Taranmış (fotoğraf) PDF'lerde metin okunamaz.")}
      </Notice>

      {showAdded && (
        <div class="card col" id="doc-result">
          {added.added.map((a) => (
            <div>{"✅ " + a.name}</div>
          ))}
          {added.failed.map((f) => (
            <div class="err">{"✘ " + f.name + ": " + translateMessage(String(f.error ?? ""))}</div>
          ))}
        </div>
      )}

      {error && <Notice kind="bad">{error}</Notice>}

      <div class="card">
        <div class="row between">
          <h2 class="mb0">{t("Yüklenen belgeler")}</h2>
          <span class="small muted" id="doc-hint">
            {sizeHint(activeChars(rows))}
          </span>
        </div>
        <table id="docs" class="mt">
          <thead>
            <tr>
              <th>{t("Belge")}</th>
              <th>{t("Boyut")}</th>
              <th>{t("Metin")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rows.map((d) => (
              <tr key={d.id} class={d.active ? "" : "off"}>
                <td>
                  <b>{d.name}</b>
                  <div class="small muted">{new Date(d.created_at).toLocaleString(localeTag())}</div>
                </td>
                <td class="small" style={{ whiteSpace: "nowrap" }}>
                  {kindText(d.kind) + " · " + formatSize(d.size)}
                </td>
                <td class="small" style={{ whiteSpace: "nowrap" }}>
                  {textStats(d.chars, d.chunks)}
                </td>
                <td>
                  <div class="row" style={{ justifyContent: "flex-end", flexWrap: "nowrap" }}>
                    <button class="btn sm" disabled={busy} onClick={() => view(d)}>
                      {t("Gör")}
                    </button>
                    <button class="btn sm" disabled={busy} onClick={() => toggle(d)}>
                      {d.active ? t("Pasif yap") : t("Aktif yap")}
                    </button>
                    <button class="btn sm danger" disabled={busy} onClick={() => remove(d)}>
                      {t("Sil")}
                    </button>
                  </div>
                </td>
              </tr>
            ))}
            {rows.length === 0 && (
              <tr>
                <td colSpan={4} class="muted">
                  {t("Henüz belge yok.")}
                </td>
              </tr>
            )}
          </tbody>
        </table>
      </div>

      <div class="card" id="doc-search">
        <h2>{t("Dene: müşteri bunu sorsa hangi bölüm bulunur?")}</h2>
        <div class="row">
          <input
            style={{ flex: 1, minWidth: 220 }}
            placeholder={t("Kargo ücreti ne kadar?")}
            value={query}
            onInput={(e) => setQuery((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") search();
            }}
          />
          <button class="btn primary" id="doc-search-go" disabled={busy || !query} onClick={search}>
            {t("Ara")}
          </button>
          <button class="btn" onClick={() => ctx.go("test")}>
            {t("Deneme sohbetinde dene")}
          </button>
        </div>
        {hits && (
          <div class="col mt" id="doc-hits">
            {hits.map((h) => (
              <div class="hit">
                <span class="pill">{h.doc}</span>
                <div class="keep-lines">{h.text}</div>
              </div>
            ))}
            {hits.length === 0 && <div class="muted">{t("Eşleşen bölüm bulunamadı.")}</div>}
          </div>
        )}
      </div>

      {paste && (
        <Modal onClose={() => setPaste(null)}>
          <div class="col" id="doc-paste-form" style={{ gap: 12 }}>
            <h3 class="mb0">{t("Metin yapıştır")}</h3>
            <Field label={t("Başlık")}>
              <input
                placeholder={t("Kargo ve iade")}
                value={paste.title}
                onInput={(e) => setPaste({ ...paste, title: (e.currentTarget as HTMLInputElement).value })}
              />
            </Field>
            <Field label={t("Metin")} hint={t("Web sitenizden, e-postadan veya bir belgeden kopyaladığınız metin")}>
              <textarea
                rows={12}
                value={paste.text}
                onInput={(e) => setPaste({ ...paste, text: (e.currentTarget as HTMLTextAreaElement).value })}
              />
            </Field>
            <div class="row">
              <button class="btn primary" disabled={busy || !paste.text.trim()} onClick={addText}>
                {t("Ekle")}
              </button>
              <button class="btn" onClick={() => setPaste(null)}>
                {t("Kapat")}
              </button>
            </div>
          </div>
        </Modal>
      )}

      {viewer && (
        <Modal onClose={() => setViewer(null)}>
          <div class="col" id="doc-viewer" style={{ gap: 10 }}>
            <h3 class="mb0">{viewer.name}</h3>
            <div class="small muted">{t("Belgeden çıkarılan metin (temsilcinin gördüğü):")}</div>
            <pre class="doc-text">{viewer.text}</pre>
            <div class="row">
              <button class="btn" onClick={() => setViewer(null)}>
                {t("Kapat")}
              </button>
            </div>
          </div>
        </Modal>
      )}
    </div>
  );
}
