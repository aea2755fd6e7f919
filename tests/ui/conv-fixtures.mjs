// Conversation fixtures for the fake engine: the shop of shop.mjs with a few chats, and the
// conv:* channels acting on them the way the engine does (answer shapes, pauses, hand-over
// with its system line and "conversation" event, unread reset, hand-written messages).
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { shop } from "./shop.mjs";

const clone = (v) => JSON.parse(JSON.stringify(v));
const H = 3600e3;

export const AYSE = "905551112233@s.whatsapp.net";
export const MEHMET = "905339998877@s.whatsapp.net";
export const ZEYNEP = "905427776655@s.whatsapp.net";
export const CAN = "905051234567@s.whatsapp.net";
export const ELIF = "905306665544@s.whatsapp.net";
export const BURAK = "905449990011@s.whatsapp.net";
export const NONAME = "84721035521@lid";

export const PHOTO = "elbise foto 1.png";
export const VOICE = "sesli-2.ogg";

function conv(jid, fields) {
  return {
    jid, phone: "", name: "", is_saved_contact: 0, ai_enabled: 1, paused_until: 0, paused_reason: "",
    status: "acik", last_in_at: 0, last_out_at: 0, last_human_at: 0, reminder_stage: 0, unread: 0,
    created_at: 0, ...fields,
  };
}

// The fixture's clock: now, but never before 01:00 today, so that the chats of the last hour
// are from today (shown with the time alone) also when the tests run shortly after midnight.
// Shortly after midnight it runs ahead of the real clock, so every time the fixture and the
// tests stamp comes from it (fx.clock): a message stamped with the real time would be older than
// the fixture's chats and sort below them.
function fixtureNow() {
  const t = Date.now();
  const one = new Date(t);
  one.setHours(1, 0, 0, 0);
  return Math.max(t, one.getTime());
}

export function convShop({ now = fixtureNow() } = {}) {
  const fx = shop();
  const { state, channels } = fx;
  const ahead = Math.max(0, now - Date.now());
  const clock = () => Date.now() + ahead;
  fx.clock = clock;
  let nextId = 1;
  const msg = (jid, author, text, ago, extra = {}) => ({
    id: nextId++, jid, wa_id: "W" + nextId, direction: author === "musteri" ? "in" : "out", author,
    kind: "text", text, media: "", processed: 1, ts: now - ago, ...extra,
  });

  state.convs = [
    conv(AYSE, { name: "Ayşe Yılmaz", phone: "905551112233", is_saved_contact: 1, status: "siparis", created_at: now - 9 * 24 * H }),
    conv(MEHMET, { phone: "905339998877", unread: 2, created_at: now - 3 * 24 * H }),
    conv(ZEYNEP, { name: "Zeynep Demir", phone: "905427776655", status: "devredildi" }),
    conv(CAN, { name: "Can Öztürk", phone: "905051234567", paused_until: -1, paused_reason: "elle durduruldu" }),
    conv(ELIF, { name: "Elif Şahin", phone: "905306665544", unread: 1 }),
    conv(BURAK, { name: "Burak Arslan", phone: "905449990011", ai_enabled: 0 }),
    conv(NONAME, {}),
  ];
  // chats whose agent has hit the hourly reply limit
  state.hourlyLimited = new Set([ELIF]);
  state.messages = {
    [AYSE]: [
      msg(AYSE, "musteri", "Merhaba, keten elbisenin M bedeni var mı?", 50 * 60e3),
      msg(AYSE, "temsilci", "Merhaba Ayşe Hanım! Evet, keten elbisenin M bedeni stokta. Fiyatı 725 TL.\nRenk seçenekleri: ekru, haki ve lacivert.", 49 * 60e3),
      msg(AYSE, "musteri", "Bu renkte olanından istiyorum", 47 * 60e3, { kind: "image", media: PHOTO }),
      msg(AYSE, "temsilci", "Ekru renk, M beden, 2 adet ve bir de şal: toplam 1.450 TL. Adresinizi yazar mısınız?", 46 * 60e3),
      msg(AYSE, "musteri", "Moda Cad. 5, Kadıköy, İstanbul.\nKapıda ödeme olsun lütfen.", 44 * 60e3),
      msg(AYSE, "sistem", "Sipariş alındı: #12", 43 * 60e3),
      msg(AYSE, "temsilci", "Siparişiniz alındı, yarın kargoya verilecek. Teşekkür ederiz!", 43 * 60e3),
      msg(AYSE, "musteri", "Kargo firması hangisi olacak?", 41 * 60e3, { kind: "audio", media: VOICE }),
      msg(AYSE, "insan", "Yurtiçi Kargo ile gönderiyoruz, takip numarasını yarın iletirim.", 40 * 60e3),
    ],
    [MEHMET]: [
      msg(MEHMET, "musteri", "İyi akşamlar", 2 * H + 60e3),
      msg(MEHMET, "musteri", "Merhaba, kargo ne zaman gelir?", 2 * H),
    ],
    [ZEYNEP]: [
      msg(ZEYNEP, "musteri", "Aldığım ürünü iade etmek istiyorum, kumaşı beklediğim gibi değil.", 5 * H),
      msg(ZEYNEP, "sistem", "İnsana devredildi: müşteri iade istedi", 5 * H - 60e3),
    ],
    [CAN]: [msg(CAN, "musteri", "Toptan fiyat alabilir miyim?", 26 * H)],
    [ELIF]: [
      msg(ELIF, "musteri", "Sesli mesaj", 28 * H, { kind: "audio" }),
      msg(ELIF, "temsilci", "Sesli mesajınızı dinleyemiyorum, yazabilir misiniz?", 28 * H - 60e3),
    ],
    [BURAK]: [
      // came before his question: a picture the host no longer had, a message that could not be read
      msg(BURAK, "musteri", "bunun şalı var mı?", 51 * H, { kind: "image", media_state: "indirilemedi" }),
      msg(BURAK, "musteri", "", 50.5 * H, { kind: "okunamadi" }),
      msg(BURAK, "musteri", "Şal modelleriniz neler?", 50 * H),
    ],
    [NONAME]: [msg(NONAME, "musteri", "Selam", 70 * H)],
  };
  // how the fixture reaches the page's event stream; the test wires it to the fake engine
  state.emit = () => {};

  const failing = (ch) => {
    if (state.failures[ch] > 0) {
      state.failures[ch]--;
      throw new Error("motor hazır değil");
    }
  };
  const find = (jid) => state.convs.find((c) => c.jid === jid);
  const block = (c) => {
    const t = clock();
    if (!state.settings.agent.enabled) return "Temsilci genel olarak kapalı";
    if (!c.ai_enabled) return "Bu kişi için temsilci kapalı";
    if (c.paused_until === -1) return "süresiz durduruldu";
    if (t < c.paused_until) return "geçici olarak susturuldu";
    if (c.status === "devredildi") return "Konuşma insana devredildi";
    if (state.hourlyLimited.has(c.jid)) return "Saatlik cevap sınırı (döngü koruması)";
    return "";
  };
  const last = (jid) => {
    const list = state.messages[jid] || [];
    return list.length ? list.reduce((a, b) => (b.ts > a.ts || (b.ts === a.ts && b.id > a.id) ? b : a)) : null;
  };
  const run = (n) => ({ changes: n, lastInsertRowid: 0 });

  Object.assign(channels, {
    // {jid}: that chat alone; {q}: chats whose name (folded the Turkish way, marks dropped),
    // number or a message (ASCII letters without case, as the engine's LIKE) holds the text
    "conv:list": ([filter]) => {
      failing("conv:list");
      const f = filter && typeof filter === "object" ? filter : {};
      const q = typeof f.q === "string" ? f.q : "";
      const fold = (v) => String(v ?? "").toLocaleLowerCase("tr-TR").normalize("NFD").replace(/[\u0300-\u036f]/g, "").replace(/ı/g, "i");
      const ascii = (v) => String(v ?? "").replace(/[A-Z]/g, (ch) => ch.toLowerCase());
      const said = (m) => ascii(m.text).includes(ascii(q));
      const picked = state.convs.filter((c) =>
        "jid" in f
          ? c.jid === f.jid
          : !q || fold(c.name).includes(fold(q)) || String(c.phone).includes(q) || c.jid.includes(q) || (state.messages[c.jid] || []).some(said),
      );
      const rows = picked.map((c) => {
        const m = last(c.jid);
        return { ...clone(c), last_text: m ? m.text : null, last_ts: m ? m.ts : null, block: block(c) };
      });
      rows.sort((a, b) => (b.last_ts ?? -Infinity) - (a.last_ts ?? -Infinity));
      return rows.slice(0, 500);
    },
    "conv:unread": () => (failing("conv:unread"), state.convs.filter((c) => c.unread).length),
    // {limit, before}: the newest `limit` messages older than the one with id `before`
    "conv:messages": ([jid, win]) => {
      failing("conv:messages");
      const c = find(jid);
      if (c) c.unread = 0;
      let list = (state.messages[jid] || []).slice().sort((a, b) => a.ts - b.ts || a.id - b.id);
      if (win && typeof win === "object" && "limit" in win) {
        const limit = Math.min(1000, Math.max(1, Math.trunc(Number(win.limit)) || 1));
        const b = win.before ? list.find((m) => m.id === win.before) : null;
        if (b) list = list.filter((m) => m.ts < b.ts || (m.ts === b.ts && m.id < b.id));
        else if (win.before) list = [];
        list = list.slice(Math.max(0, list.length - limit));
      }
      return clone(list);
    },
    "conv:setAi": ([jid, on]) => {
      failing("conv:setAi");
      const c = find(jid);
      if (c) c.ai_enabled = on ? 1 : 0;
      return run(c ? 1 : 0);
    },
    "conv:pause": ([jid, hours]) => {
      failing("conv:pause");
      const c = find(jid);
      if (c) Object.assign(c, { paused_until: hours === -1 ? -1 : clock() + Math.trunc(hours * H), paused_reason: "elle durduruldu" });
      return run(c ? 1 : 0);
    },
    "conv:resume": ([jid]) => {
      failing("conv:resume");
      const c = find(jid);
      if (c) Object.assign(c, { paused_until: 0, paused_reason: "", status: c.status === "devredildi" ? "acik" : c.status });
      return run(c ? 1 : 0);
    },
    "conv:handover": ([jid]) => {
      failing("conv:handover");
      const c = find(jid);
      if (c) {
        c.status = "devredildi";
        (state.messages[jid] ||= []).push(msg(jid, "sistem", "İnsana devredildi: panelden devralındı", 0, { ts: clock() }));
        state.emit("conversation", { jid });
      }
      return null;
    },
    "conv:send": ([jid, text]) => {
      failing("conv:send");
      const t = clock();
      (state.messages[jid] ||= []).push(msg(jid, "insan", text, 0, { ts: t }));
      const c = find(jid);
      if (c) {
        c.last_human_at = t;
        if (c.paused_until !== -1) c.paused_until = t + Math.trunc(state.settings.agent.human_pause_hours * H);
        c.paused_reason = "panelden yazıldı";
      }
      return true;
    },
  });
  return fx;
}

// ---- media files for the bubbles ----

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
};

// A product-photo stand-in: an ecru dress shape on a soft background, as an RGB PNG.
export function photoPng(w = 240, h = 180) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const cx = Math.abs(x - w / 2);
      const top = y / h;
      const dress = top > 0.15 && top < 0.92 && cx < 18 + top * 55 && !(top < 0.3 && cx > 22);
      const [r, g, b] = dress ? [236 - top * 30, 226 - top * 30, 204 - top * 30] : [170 + y / 4, 196 + y / 6, 205];
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = r;
      raw[o + 1] = g;
      raw[o + 2] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

export function writeMedia(dir) {
  writeFileSync(join(dir, PHOTO), photoPng());
  // the player only needs an address; the bytes are not played
  writeFileSync(join(dir, VOICE), Buffer.from("OggS"));
}
