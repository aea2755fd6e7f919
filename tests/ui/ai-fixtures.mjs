// Channel fixtures for the AI connections, test chat and usage pages, on top of the shop.
// ai:saveProfile and ai:deleteProfile rewrite the profile list and the chain as the engine
// does: a saved profile goes to the end of the list, a new one joins the end of the chain.
import { shop } from "./shop.mjs";

const clone = (v) => JSON.parse(JSON.stringify(v));

export const catalog = {
  asOf: "2026-11-08",
  source: "https://ai.google.dev/gemini-api/docs/pricing",
  tokens: { in: 7000, out: 300, real: false, calls: 3 },
  models: [
    { id: "gemini-3.1-flash-lite", tier: "ekonomik", name: "Gemini 3.1 Flash-Lite", note: "Hızlı ve en uygun fiyatlı kararlı model. WhatsApp satış sohbeti, katalog, randevu ve belge soruları için yeterli.", in: 0.25, out: 1.5, audio_in: 0.5, steps: null, recommended: true, preview: false, free_tier: true, deprecated: "", per1000: 2.2 },
    { id: "gemini-2.5-flash-lite", tier: "ekonomik", name: "Gemini 2.5 Flash-Lite", note: "En ucuzu ama eski nesil; yalnız daha önce 2.5 modellerini kullanmış hesaplarda açık.", in: 0.1, out: 0.4, audio_in: 0.3, steps: null, recommended: false, preview: false, free_tier: true, deprecated: "", per1000: 0.82 },
    { id: "gemini-3.8-flash", tier: "dengeli", name: "Gemini 3.8 Flash", note: "En akıllı Flash modeli. Uzun pazarlıklı satış, karışık sipariş ve randevu konuşmalarında daha isabetli.", in: 0.75, out: 3.75, audio_in: 0, steps: [{ from: "2026-11-08", in: 0.9, out: 4 }, { from: "2027-01-01", in: 1.5, out: 7.5 }], recommended: false, preview: false, free_tier: true, deprecated: "", per1000: 6.375 },
    { id: "gemini-3-flash-preview", tier: "dengeli", name: "Gemini 3 Flash (önizleme)", note: "Eski Flash önizleme modeli; kararlı modeller tercih edilmeli.", in: 0.5, out: 3, audio_in: 1, steps: null, recommended: false, preview: true, free_tier: true, deprecated: "", per1000: 4.4 },
    { id: "gemini-4-argon", tier: "guclu", name: "Gemini 4 Argon", note: "Google'ın en güçlü akıl yürütme modeli. WhatsApp cevapları için çoğu işletmede gereksiz; pahalı ve yavaş.", in: 2, out: 10, audio_in: 0, steps: [{ from: "2026-12-01", in: 4, out: 20 }], recommended: false, preview: false, free_tier: false, deprecated: "", per1000: 17 },
    { id: "gemini-2.5-pro", tier: "kaldiriliyor", name: "Gemini 2.5 Pro", note: "", in: 1.25, out: 10, audio_in: 0, steps: null, recommended: false, preview: false, free_tier: true, deprecated: "1 Aralık 2026'dan itibaren istekler Gemini 3.8 Flash'a yönlendirilir ve onun fiyatıyla ücretlendirilir.", per1000: 11.75 },
  ],
};

export const providers = {
  gemini: {
    label: "Google Gemini (AI Studio API anahtarı)",
    needsKey: true,
    cloud: true,
    defaultCaps: { text: true, vision: true, audio: true, tools: true },
    note: "Metin, görsel ve sesli mesajı tek modelde anlar. AI Studio'nun ücretsiz katmanıyla başlanabilir.",
  },
};

export function aiShop() {
  const fx = shop();
  const { state, channels } = fx;
  state.info.providers = clone(providers);
  state.settings.ai = {
    profiles: [
      { id: "p1", type: "gemini", name: "Ana hesap", model: "gemini-3.1-flash-lite", tier: "ucretli", hasKey: true, caps: { text: true, vision: true, audio: true, tools: true } },
      { id: "p2", type: "gemini", name: "Ücretsiz anahtar", model: "gemini-2.5-flash-lite", tier: "ucretsiz", hasKey: true },
      { id: "p3", type: "gemini", name: "Eski anahtar", model: "gemini-3.8-flash", hasKey: true },
    ],
    chain: ["p1", "gone", "p2"],
    active_profile: "p1",
    usd_try: 0,
  };
  Object.assign(state, {
    keys: { p1: "k1", p2: "k2", p3: "k3" },
    chainStatus: { resting: {}, on_backup: false },
    catalog: clone(catalog),
    liveModels: ["gemini-3.1-flash-lite", "gemini-3.8-flash", "gemini-exp-9"],
    // ai:test answers by profile id; an Error value fails the call
    tests: {},
    // test:send: a function of (args) answering the turn, replaceable by a test
    testSend: null,
    picks: [],
    usage: { today: [], week: [], month: [], usd_try: 0 },
    logs: [],
    nextId: 1,
  });

  const ai = () => state.settings.ai;
  const withKeys = (s) => {
    const out = clone(s);
    for (const p of out.ai?.profiles ?? []) p.hasKey = !!state.keys[p.id];
    return out;
  };

  Object.assign(channels, {
    "app:info": () => clone(state.info),
    "settings:get": () => {
      ai().active_profile = ai().chain?.[0] ?? "";
      return withKeys(state.settings);
    },
    "ai:chainStatus": () => clone(state.chainStatus),
    "whisper:status": () => ({ bin: "", model: "", modelExists: false, models: {}, removed: true }),
    "ai:modelCatalog": () => clone(state.catalog),
    "ai:listModels": ([p, key]) => {
      if (!key && !state.keys[p?.id]) throw new Error("API anahtarı yok");
      return clone(state.liveModels);
    },
    "ai:saveProfile": ([p, key]) => {
      const obj = clone(p);
      const isNew = !obj.id;
      if (isNew) obj.id = "new" + state.nextId++;
      delete obj.hasKey;
      const rest = ai().profiles.filter((x) => x.id !== obj.id).map(({ hasKey, ...x }) => x);
      ai().profiles = [...rest, obj];
      const chain = ai().chain ?? [];
      if (!chain.includes(obj.id) && (isNew || chain.length === 0)) ai().chain = [...chain, obj.id];
      if (key) state.keys[obj.id] = key;
      return obj.id;
    },
    "ai:deleteProfile": ([id]) => {
      delete state.keys[id];
      ai().profiles = ai().profiles.filter((x) => x.id !== id);
      ai().chain = (ai().chain ?? []).filter((x) => x !== id);
      return null;
    },
    "ai:test": ([id]) => {
      if (!ai().profiles.some((x) => x.id === id)) throw new Error("Bağlantı bulunamadı");
      const t = state.tests[id] ?? { ok: true, ms: 1234, sample: "tamam", usage: { input: 8, output: 1 } };
      if (t instanceof Error) throw t;
      return clone(t);
    },
    "test:send": (args) => {
      if (!ai().profiles.some((x) => x.id === args[1])) throw new Error("Bağlantı bulunamadı");
      if (state.testSend) return state.testSend(args);
      return { events: [{ type: "text", text: "Merhaba! " + args[2] }], usage: { input: 100, output: 20, cached: 0 }, ms: 1500, tools: [] };
    },
    "test:reset": () => null,
    "dialog:pickFile": ([kind]) => {
      state.picks.push(kind);
      return state.pickAnswer ?? null;
    },
    "usage:summary": () => clone(state.usage),
    "log:recent": () => clone(state.logs),
  });
  return fx;
}
