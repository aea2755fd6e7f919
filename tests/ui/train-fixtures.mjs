// Fixtures for the training page: a filled business profile and knowledge entries, with the
// knowledge channels kept in `state` for the tests to set and look at.
import { shop } from "./shop.mjs";

const clone = (v) => JSON.parse(JSON.stringify(v));
const truth = (v) => v === true || (typeof v === "number" && v !== 0) || (typeof v === "string" && v !== "" && v !== "0");

export function trainShop() {
  const base = shop();
  const { state } = base;
  state.settings.business = {
    name: "Deniz Butik",
    about: "Kadın giyim ve ev tekstili satıyoruz. İstanbul Kadıköy'den tüm Türkiye'ye gönderiyoruz.",
    greeting: "Merhaba, Deniz Butik'e hoş geldiniz 😊 Size nasıl yardımcı olabilirim?",
    tone: "samimi",
    persona_name: "Elif",
    hide_ai: false,
    payments: "Kapıda ödeme, havale/EFT",
  };
  const t0 = Date.UTC(2026, 11, 10, 9, 0);
  state.knowledge = [
    { id: 1, kind: "bilgi", title: "Kargo süresi", content: "Siparişler 1-3 iş günü içinde kargoya verilir.\n500 TL üzeri kargo ücretsiz.", active: 1, created_at: t0 },
    { id: 4, kind: "bilgi", title: "", content: "Mağazamız hafta içi 10:00-19:00 arası açıktır.", active: 1, created_at: t0 + 3e6 },
    { id: 2, kind: "kural", title: "Pazarlık", content: "Fiyatlarda pazarlık yapma; indirim sorulursa bize devret.", active: 1, created_at: t0 + 1e6 },
    { id: 3, kind: "sss", title: "Kapıda ödeme var mı?", content: "Evet, kapıda nakit veya kartla ödeyebilirsiniz.", active: 0, created_at: t0 + 2e6 },
  ];
  state.failures = {};
  let nextId = 10;

  const failing = (ch) => {
    const f = state.failures[ch];
    if (f && f.count > 0) {
      f.count--;
      throw new Error(f.error);
    }
  };
  const order = { bilgi: 0, kural: 1, sss: 2 };
  const setSettings = base.channels["settings:set"];
  Object.assign(base.channels, {
    "settings:set": (args) => (failing("settings:set"), setSettings(args)),
    // kind ascending, then newest first
    "knowledge:list": () =>
      (failing("knowledge:list"), clone(state.knowledge).sort((a, b) => (order[a.kind] ?? 9) - (order[b.kind] ?? 9) || b.id - a.id)),
    "knowledge:save": ([e]) => {
      failing("knowledge:save");
      const id = Number(e?.id) || 0;
      const values = { kind: String(e?.kind ?? ""), title: String(e?.title ?? ""), content: String(e?.content ?? "") };
      if (id) {
        const row = state.knowledge.find((k) => k.id === id);
        if (row) Object.assign(row, values, { active: truth(e.active) ? 1 : 0 });
        return { changes: row ? 1 : 0, lastInsertRowid: 0 };
      }
      const fresh = { id: nextId++, ...values, active: 1, created_at: Date.now() };
      state.knowledge.push(fresh);
      return { changes: 1, lastInsertRowid: fresh.id };
    },
    "knowledge:delete": ([id]) => {
      failing("knowledge:delete");
      state.knowledge = state.knowledge.filter((k) => k.id !== id);
      return { changes: 1 };
    },
  });
  return base;
}
