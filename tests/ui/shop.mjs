// Channel fixtures for the fake engine: a small shop whose state the tests change directly.
// Shapes follow what the engine answers for these channels.

const clone = (v) => JSON.parse(JSON.stringify(v));

function merge(into, patch) {
  for (const [k, v] of Object.entries(patch)) {
    if (v && typeof v === "object" && !Array.isArray(v) && into[k] && typeof into[k] === "object" && !Array.isArray(into[k])) {
      merge(into[k], v);
    } else {
      into[k] = clone(v);
    }
  }
}

export function defaultSettings() {
  return {
    locale: "tr",
    ui_lang: "tr",
    onboarded: true,
    business: { name: "Deniz Butik" },
    agent: { enabled: true, mode: "siparis", human_pause_hours: 3 },
    ai: {
      profiles: [{ id: "p1", name: "Gemini ana", model: "gemini-3-flash", hasKey: true }],
      active_profile: "p1",
      chain: ["p1"],
      usd_try: 0,
    },
    appointments: { enabled: true },
    system: { open_at_login: true, prevent_sleep: true, start_minimized: false },
  };
}

export function shop() {
  const state = {
    settings: defaultSettings(),
    info: { name: "Veverir Oruvaz Azadovivev", version: "0.2.2", platform: "linux", arch: "x64", ramGb: 16, dataDir: "/tmp/x", providers: {} },
    wa: { status: "bagli", me: { jid: "905321112233@s.whatsapp.net", name: "Deniz" }, qr: "", hasSession: true, pairCode: "" },
    convs: [],
    stats: {
      convsToday: 4, repliesToday: 11, ordersToday: 2, handoversOpen: 1,
      products: 12, knowledge: 3, apptsToday: 2, apptsUpcoming: 5, documents: 1,
    },
    orders: [
      { id: 12, created_at: Date.now() - 3600e3, customer_name: "Ayşe Yılmaz", phone: "905551112233", items: [{ product: "Keten elbise", size: "M", quantity: 2 }, { product: "Şal" }], total: "1.450 TL", address: "Moda Cad. 5, Kadıköy, İstanbul", payment: "Kapıda ödeme", status: "yeni" },
      { id: 11, created_at: Date.now() - 86400e3 * 2, customer_name: "Mehmet Kaya", phone: "905339998877", items: [], total: "600 TL", address: "Atatürk Blv. 10, Ankara", payment: "Havale", status: "kargoda" },
    ],
    customers: [
      { jid: "905551112233@s.whatsapp.net", name: "Ayşe Yılmaz", phone: "905551112233", is_saved_contact: true, first_ts: Date.now() - 86400e3 * 9, last_ts: Date.now() - 3600e3, msg_count: 24, order_count: 1, appt_count: 0, address: "Moda Cad. 5, Kadıköy, İstanbul" },
      { jid: "905339998877@s.whatsapp.net", name: "", phone: "905339998877", is_saved_contact: false, first_ts: Date.now() - 86400e3 * 3, last_ts: Date.now() - 86400e3 * 2, msg_count: 0, order_count: 0, appt_count: 2, address: "" },
    ],
    // what orders:export and customers:export answer: a path, or null for a cancelled dialog
    exportAnswer: null,
    // how many of the next calls of a channel fail, as an engine that is still starting does
    failures: {},
  };
  const failing = (ch) => {
    if (state.failures[ch] > 0) {
      state.failures[ch]--;
      throw new Error("motor hazır değil");
    }
  };
  const channels = {
    "app:info": () => (failing("app:info"), clone(state.info)),
    "settings:get": () => (failing("settings:get"), clone(state.settings)),
    "settings:set": ([patch]) => {
      failing("settings:set");
      if (patch && typeof patch === "object") merge(state.settings, patch);
      return clone(state.settings);
    },
    "wa:status": () => (failing("wa:status"), clone(state.wa)),
    "wa:start": () => true,
    "conv:list": () => (failing("conv:list"), clone(state.convs)),
    "conv:unread": () => (failing("conv:unread"), state.convs.filter((c) => c && c.unread).length),
    "orders:list": () => (failing("orders:list"), clone(state.orders)),
    "orders:setStatus": ([id, code]) => {
      failing("orders:setStatus");
      const o = state.orders.find((x) => x.id === id);
      if (o) o.status = code;
      return true;
    },
    "orders:export": () => (failing("orders:export"), state.exportAnswer),
    "customers:list": () => (failing("customers:list"), clone(state.customers)),
    "customers:export": () => (failing("customers:export"), state.exportAnswer),
    "stats:home": () => (failing("stats:home"), clone(state.stats)),
    "usage:summary": () => (failing("usage:summary"), { today: [], week: [], month: [], usd_try: clone(state.settings.ai?.usd_try ?? 0) }),
    "log:recent": () => (failing("log:recent"), []),
  };
  return { state, channels };
}
