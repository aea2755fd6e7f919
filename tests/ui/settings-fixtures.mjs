// Fixtures for the settings page, the privacy page and the first-run wizard: the shop of
// shop.mjs with a settings document as full as the engine's defaults make it, and the backup
// and unlink channels. Each answer can be set by the test.
import { shop } from "./shop.mjs";

const clone = (v) => JSON.parse(JSON.stringify(v));

export function fullSettings() {
  return {
    locale: "tr",
    ui_lang: "tr",
    onboarded: true,
    business: {
      name: "Deniz Butik", about: "", greeting: "", tone: "samimi", persona_name: "", hide_ai: false,
      payments: "Kapıda ödeme, havale/EFT",
    },
    agent: {
      enabled: true, mode: "devir", reply_scope: "herkes", first_delay_min: 20, first_delay_max: 45,
      batch_window: 6, human_pause_hours: 3, max_replies_per_hour: 20, handover_after_patterns: true,
    },
    reminders: { enabled: true, quiet_start: 21, quiet_end: 9, opt_out_line: true, steps: [] },
    notify: { owner_jid: "", on_order: true, on_handover: true },
    ai: { active_profile: "", profiles: [], chain: [], fallback: true, usd_try: 0 },
    system: { open_at_login: true, prevent_sleep: true, start_minimized: false },
    appointments: { enabled: false, slot_minutes: 30, services: [{ id: 1, name: "Kesim" }] },
  };
}

export function settingsShop() {
  const fx = shop();
  const { state, channels } = fx;
  state.settings = fullSettings();
  state.info = { ...state.info, dataDir: "/home/deniz/.config/Veverir Oruvaz Azadovivev" };
  // answers of the backup channels: null is a cancelled file dialog; an Error fails the call
  state.backupExport = { path: "/home/deniz/whatsapp-asistani-yedek-2026-12-16.zip", media: 3, keys: false };
  state.backupImport = { tables: 16, media: 4, keys: 0, safety: "/d/yedekler/geri-yukleme-oncesi-2026-12-16-101500.zip" };
  // what a restore puts into the settings
  state.restoredSettings = null;
  // the wizard's connection step: each test answer in turn (an Error fails the call)
  state.aiTests = [];

  const answer = (v) => {
    if (v instanceof Error) throw v;
    return clone(v);
  };
  Object.assign(channels, {
    "backup:export": () => answer(state.backupExport),
    "backup:import": () => {
      if (state.backupImport instanceof Error) throw state.backupImport;
      if (state.backupImport && state.restoredSettings) state.settings = clone(state.restoredSettings);
      return answer(state.backupImport);
    },
    "ai:modelCatalog": () => ({
      models: [], asOf: "2026-12-01", source: "https://example.invalid/prices", tokens: { in: 3000, out: 120, real: false, calls: 0 },
    }),
    "ai:saveProfile": ([p]) => {
      const obj = { ...clone(p), id: p?.id || "w" + (state.settings.ai.profiles.length + 1) };
      state.settings.ai.profiles = [...state.settings.ai.profiles.filter((x) => x.id !== obj.id), obj];
      return obj.id;
    },
    "ai:test": () => answer(state.aiTests.shift() ?? new Error("yanıt yok")),
    "wa:logout": () => {
      state.wa = { status: "kapali", me: null, qr: "", hasSession: false, pairCode: "" };
      return true;
    },
  });
  return fx;
}
