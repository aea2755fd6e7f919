// Fixtures for the documents page: stored documents, the texts "docs:text" gives, and what the
// engine's file dialog and search answer, all in `state` for the tests to set and look at.
import { shop } from "./shop.mjs";

const clone = (v) => JSON.parse(JSON.stringify(v));
const HOUR = 3600e3;

export function docsShop() {
  const base = shop();
  const { state } = base;
  const now = Date.UTC(2026, 11, 15, 10, 30);
  state.docs = [
    { id: 4, name: "Kargo ve iade", kind: "metin", size: 100, chars: 1240, chunks: 2, active: 1, created_at: now - 2 * HOUR },
    { id: 3, name: "fiyat-listesi-2026.xlsx", kind: "xlsx", size: 1048576, chars: 3600, chunks: 5, active: 1, created_at: now - 26 * HOUR },
    { id: 2, name: "urun-katalogu.pdf", kind: "pdf", size: 1048577, chars: 3160, chunks: 4, active: 1, created_at: now - 72 * HOUR },
    { id: 1, name: "eski-brosur.docx", kind: "docx", size: 48213, chars: 9000, chunks: 11, active: 0, created_at: now - 400 * HOUR },
  ];
  state.texts = {
    4: "Kargo: Siparişler 1-3 iş günü içinde Yurtiçi Kargo ile gönderilir.\n500 TL üzeri kargo ücretsiz, altında 60 TL.\n\nİade: Ürünü 14 gün içinde, etiketi sökülmeden iade edebilirsiniz.",
  };
  // the next "docs:add" answer (a cancelled dialog gives two empty lists)
  state.addAnswer = { added: [], failed: [] };
  // the next "docs:search" answer: hits, or null when the query has no searchable word
  state.hits = [];
  state.failures = {};
  let nextId = 10;

  const failing = (ch) => {
    const f = state.failures[ch];
    if (f && f.count > 0) {
      f.count--;
      throw new Error(f.error);
    }
  };
  Object.assign(base.channels, {
    "docs:list": () => (failing("docs:list"), clone(state.docs).sort((a, b) => b.id - a.id)),
    "docs:add": () => {
      failing("docs:add");
      const out = clone(state.addAnswer);
      for (const a of out.added) {
        state.docs.push({ id: a.id, name: a.name, kind: a.name.split(".").pop(), size: 20480, chars: 2100, chunks: 3, active: 1, created_at: Date.now() });
      }
      return out;
    },
    "docs:addText": ([title, text]) => {
      failing("docs:addText");
      if (String(text).replace(/\s+/g, "").length < 3) throw new Error("belgede okunabilir metin bulunamadı");
      const id = nextId++;
      const chars = [...String(text)].length;
      state.docs.push({ id, name: String(title).trim() || "Not", kind: "metin", size: Buffer.byteLength(String(text)), chars, chunks: 1, active: 1, created_at: Date.now() });
      state.texts[id] = text;
      return id;
    },
    "docs:text": ([id]) => (failing("docs:text"), state.texts[id] ?? ""),
    "docs:setActive": ([id, on]) => {
      failing("docs:setActive");
      const d = state.docs.find((x) => x.id === id);
      if (d) d.active = on ? 1 : 0;
      return { changes: d ? 1 : 0 };
    },
    "docs:delete": ([id]) => {
      failing("docs:delete");
      state.docs = state.docs.filter((x) => x.id !== id);
      return null;
    },
    "docs:search": () => (failing("docs:search"), clone(state.hits)),
  });
  return base;
}
