// A shop with a year of data for the fake engine, its size a parameter: many customers (each a
// chat with a few messages), one very long chat, many products with a picture each and many
// orders. Built on the conversation fixtures, so the conv:* channels behave the same.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { convShop, photoPng } from "./conv-fixtures.mjs";

export { photoPng };

// each product its own picture, as in a shop (one address would be fetched once and cached)
export const thumb = (i) => `urun-${i + 1}.png`;
export const BIG = "905320000000@s.whatsapp.net";
export const OLD_NAME = "Nazlı Eskiçağ";

const H = 3600e3;
const names = ["Ayşe", "Mehmet", "Zeynep", "Can", "Elif", "Burak", "Deniz", "Selin", "Emre", "Merve", "Oğuz", "İpek"];
const surnames = ["Yılmaz", "Kaya", "Demir", "Şahin", "Çelik", "Öztürk", "Arslan", "Doğan", "Koç", "Aydın"];

// customers, products, orders: counts; bigChat: the messages of the longest chat.
export function scaleShop({ customers = 2000, products = 500, orders = 200, bigChat = 800 } = {}) {
  const fx = convShop();
  const { state, channels } = fx;
  const now = fx.clock();
  let id = 100000;

  // the oldest chat (last of all) carries a name of its own, so a test can look it up
  const oldJid = (i) => `9055${String(i).padStart(8, "0")}@s.whatsapp.net`;
  fx.oldJid = oldJid(customers - 1);
  for (let i = 0; i < customers; i++) {
    const jid = oldJid(i);
    const name = i === customers - 1 ? OLD_NAME : `${names[i % names.length]} ${surnames[(i >> 3) % surnames.length]} ${i}`;
    const last = now - (i + 2) * 1.5 * H;
    state.convs.push({
      jid, phone: jid.slice(0, 12), name, is_saved_contact: i % 4 === 0 ? 1 : 0, ai_enabled: 1, paused_until: 0,
      paused_reason: "", status: "acik", last_in_at: 0, last_out_at: 0, last_human_at: 0, reminder_stage: 0,
      unread: i % 50 === 0 ? 1 : 0, created_at: last - 30 * 24 * H,
    });
    state.messages[jid] = [
      { id: id++, jid, wa_id: "S" + id, direction: "in", author: "musteri", kind: "text", text: "Merhaba, fiyat alabilir miyim?", media: "", processed: 1, ts: last - 60e3 },
      { id: id++, jid, wa_id: "S" + id, direction: "out", author: "temsilci", kind: "text", text: `Tabii, ${name.split(" ")[0]} Hanım/Bey, hemen yazıyorum.`, media: "", processed: 1, ts: last },
    ];
  }
  state.customers = state.convs.slice(7).map((c, i) => ({
    jid: c.jid, name: c.name, phone: c.phone, is_saved_contact: !!c.is_saved_contact,
    first_ts: c.created_at, last_ts: state.messages[c.jid][1].ts, msg_count: 2, order_count: i % 7 === 0 ? 1 : 0,
    appt_count: 0, address: `Moda Cad. ${i}, Kadıköy, İstanbul`,
  }));

  // the longest chat, newest of all
  state.convs.push({
    jid: BIG, phone: "905320000000", name: "Büyük Müşteri", is_saved_contact: 1, ai_enabled: 1, paused_until: 0, paused_reason: "",
    status: "acik", last_in_at: 0, last_out_at: 0, last_human_at: 0, reminder_stage: 0, unread: 3, created_at: now - 365 * 24 * H,
  });
  state.messages[BIG] = Array.from({ length: bigChat }, (_, i) => ({
    id: id++, jid: BIG, wa_id: "B" + i, direction: i % 2 ? "out" : "in", author: i % 2 ? "temsilci" : "musteri", kind: "text",
    text: `Mesaj ${i + 1}: ${i % 2 ? "Evet, stokta var." : "Bu üründen var mı?"}`, media: "", processed: 1,
    ts: now - 60e3 - (bigChat - i) * 40 * 60e3,
  }));
  state.customers.unshift({
    jid: BIG, name: "Büyük Müşteri", phone: "905320000000", is_saved_contact: true, first_ts: now - 365 * 24 * H, last_ts: now - 60e3,
    msg_count: bigChat, order_count: 40, appt_count: 2, address: "Bağdat Cad. 1, Kadıköy, İstanbul",
  });

  state.products = Array.from({ length: products }, (_, i) => ({
    id: i + 1, category: `Kategori ${i % 12}`, name: `Ürün ${i + 1}`, price: `${100 + i} TL`, sizes: "S, M, L", description: "",
    visual_notes: "", out_of_stock: i % 9 === 0 ? 1 : 0, sort: i, images: [{ id: i + 1, product_id: i + 1, file: thumb(i), sort: 0 }],
  }));
  state.assets = [];
  state.orders = Array.from({ length: orders }, (_, i) => ({
    id: orders - i, created_at: now - i * 4 * H, customer_name: names[i % names.length], phone: "90555" + String(i).padStart(7, "0"),
    items: [{ product: `Ürün ${i + 1}`, size: "M", quantity: 1 + (i % 3) }], total: `${200 + i} TL`, address: "Moda Cad. 5, Kadıköy",
    payment: "Kapıda ödeme", status: ["yeni", "hazirlaniyor", "kargoda", "teslim", "iptal"][i % 5],
  }));

  // a channel held until the test lets it answer: hold("orders:list") gives the release
  const held = {};
  fx.hold = (ch) => {
    let release;
    const gate = new Promise((r) => (release = r));
    held[ch] = gate;
    return () => {
      delete held[ch];
      release();
    };
  };
  const gated = (ch, fn) => async (args) => {
    if (held[ch]) await held[ch];
    return fn(args);
  };
  const clone = (v) => JSON.parse(JSON.stringify(v));
  for (const ch of ["conv:list", "conv:messages", "customers:list", "orders:list"]) channels[ch] = gated(ch, channels[ch]);
  channels["products:list"] = gated("products:list", () => clone(state.products));
  channels["assets:get"] = () => clone(state.assets);
  return fx;
}

export function writeScaleMedia(dir, products) {
  const png = photoPng(96, 72);
  for (let i = 0; i < products; i++) writeFileSync(join(dir, thumb(i)), png);
}
