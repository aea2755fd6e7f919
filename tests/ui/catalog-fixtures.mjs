// Fixtures for the catalogue page: a small shop catalogue with pictures, kept in `state` so
// the tests can look at and change what the engine holds. Channel shapes follow the engine's
// product and asset channels; the pictures are drawn here and written to a media folder.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { shop } from "./shop.mjs";

const clone = (v) => JSON.parse(JSON.stringify(v));

// ---- a minimal PNG writer, for pictures that look like product photos ----

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// pixel(x, y) gives [r, g, b]
export function png(w, h, pixel) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    raw[y * (w * 3 + 1)] = 0;
    for (let x = 0; x < w; x++) {
      const [r, g, b] = pixel(x, y);
      const o = y * (w * 3 + 1) + 1 + x * 3;
      raw[o] = r;
      raw[o + 1] = g;
      raw[o + 2] = b;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const hex = (s) => [1, 3, 5].map((i) => parseInt(s.slice(i, i + 2), 16));
const mix = (a, b, f) => a.map((v, i) => Math.round(v + (b[i] - v) * f));
const S = 120;

function shoe(body, stripe) {
  const [bg1, bg2, sole, line] = [hex("#eef1f3"), hex("#d9dee2"), hex("#f7f7f5"), hex("#2b2f33")];
  return png(S, S, (x, y) => {
    const base = mix(bg1, bg2, y / S);
    const ex = (x - 62) / 46, ey = (y - 70) / 24;
    const upper = ex * ex + ey * ey < 1 && y < 80 && !(x > 70 && y < 58);
    if (y >= 80 && y < 90 && x > 16 && x < 108) return sole;
    if (upper) {
      if (Math.abs(x - 0.9 * y + 8) < 4) return stripe;
      if (ex * ex + ey * ey > 0.86) return line;
      return body;
    }
    return base;
  });
}

function bedding(bg, flower, centre) {
  return png(S, S, (x, y) => {
    const cx = (x % 40) - 20, cy = (y % 40) - 20;
    const r = Math.hypot(cx, cy);
    const a = Math.atan2(cy, cx);
    if (r < 4) return centre;
    if (r < 10 + 4 * Math.cos(6 * a)) return flower;
    return mix(bg, [0, 0, 0], 0.08 * (y / S));
  });
}

function phoneCase(colour) {
  return png(S, S, (x, y) => {
    const inside = x > 34 && x < 86 && y > 12 && y < 108;
    const corner = (x < 42 || x > 78) && (y < 20 || y > 100);
    if (inside && !corner) {
      if (Math.hypot(x - 48, y - 28) < 7) return [40, 40, 44];
      return mix(colour, [255, 255, 255], 0.15 * (x - 34) / 52);
    }
    return mix(hex("#f2efe9"), hex("#e4dfd6"), y / S);
  });
}

function priceSheet() {
  return png(S, S, (x, y) => {
    if (y < 22) return hex("#0e7a5f");
    if (x > 10 && x < 110 && y > 30 && (y - 30) % 14 < 5) return x < 70 ? hex("#9aa5a1") : hex("#c4ccc9");
    return [255, 255, 255];
  });
}

export function writePictures(dir) {
  const files = {
    "1765800000000-a1b2c3d4.png": shoe(hex("#ffffff"), hex("#d62828")),
    "1765800000001-b2c3d4e5.png": shoe(hex("#23272b"), hex("#f5f5f5")),
    "1765800000002-c3d4e5f6.png": bedding(hex("#1f2f5c"), hex("#ffffff"), hex("#f2c14e")),
    "1765800000003-d4e5f6a7.png": bedding(hex("#e8e3da"), hex("#9bb7a2"), hex("#5f7f68")),
    "1765800000004-e5f6a7b8.png": phoneCase(hex("#7c3aed")),
    "1765800000005-f6a7b8c9.png": priceSheet(),
    "1765800000006-a7b8c9d0.png": shoe(hex("#c7b79a"), hex("#6b4f2a")),
  };
  for (const [name, data] of Object.entries(files)) writeFileSync(join(dir, name), data);
  return Object.keys(files);
}

export function catalogShop() {
  const base = shop();
  const { state } = base;
  state.settings.ai.profiles[0].caps = { text: true, vision: true, audio: true, tools: true };
  state.products = [
    {
      id: 1, category: "Spor Ayakkabı", name: "Beyaz Deri Sneaker", price: "1.450 TL", sizes: "38–44 numara",
      description: "Hakiki deri, kalın taban, 2 yıl garanti", visual_notes: "beyaz tabanlı, yanları kırmızı şeritli deri spor ayakkabı",
      out_of_stock: 0, sort: 0, created_at: 1765800000000, images: [{ id: 11, file: "1765800000000-a1b2c3d4.png" }],
    },
    {
      id: 2, category: "Spor Ayakkabı", name: "Siyah Koşu Ayakkabısı", price: "1.250 TL", sizes: "39–45 numara",
      description: "Nefes alan file", visual_notes: "", out_of_stock: 1, sort: 0, created_at: 1765800000100,
      images: [{ id: 12, file: "1765800000001-b2c3d4e5.png" }],
    },
    {
      id: 7, category: "Spor Ayakkabı", name: "Bej Süet Sneaker", price: "", sizes: "", description: "", visual_notes: "",
      out_of_stock: 0, sort: 0, created_at: 1765800000200, images: [{ id: 17, file: "1765800000006-a7b8c9d0.png" }],
    },
    {
      id: 3, category: "Nevresim Takımı", name: "Lacivert Papatya Nevresim", price: "",
      sizes: "Tek kişilik 950 TL; Çift kişilik 1.250 TL", description: "%100 pamuk ranforce", visual_notes: "lacivert zemin üzerine beyaz iri papatyalı nevresim",
      out_of_stock: 0, sort: 0, created_at: 1765800000300, images: [{ id: 13, file: "1765800000002-c3d4e5f6.png" }],
    },
    {
      id: 4, category: "Nevresim Takımı", name: "Adaçayı Yeşili Çiçekli", price: "", sizes: "Çift kişilik 1.100 TL",
      description: "", visual_notes: "", out_of_stock: 0, sort: 1, created_at: 1765800000400,
      images: [{ id: 14, file: "1765800000003-d4e5f6a7.png" }],
    },
    {
      id: 5, category: "", name: "Mor Silikon Telefon Kılıfı", price: "250 TL", sizes: "", description: "",
      visual_notes: "", out_of_stock: 0, sort: 0, created_at: 1765800000500, images: [{ id: 15, file: "1765800000004-e5f6a7b8.png" }],
    },
    {
      id: 6, category: "", name: "Hediye Paketi", price: "50 TL", sizes: "", description: "", visual_notes: "",
      out_of_stock: 0, sort: 0, created_at: 1765800000600, images: [],
    },
  ];
  state.assets = [{ key: "price_list", file: "1765800000005-f6a7b8c9.png" }];
  // what the engine's dialogs would give: picked picture files, the import's answer
  state.picked = [];
  state.importAnswer = null;
  state.describeText = (id) => `"ürün ${id} için görsel tarif"`;
  state.failures = {};
  let nextId = 100;
  let nextImage = 500;

  const failing = (ch) => {
    const f = state.failures[ch];
    if (f && f.count > 0) {
      f.count--;
      throw new Error(f.error);
    }
  };
  const find = (id) => state.products.find((p) => p.id === Math.trunc(Number(id)));
  const fields = ["category", "name", "sizes", "price", "description", "visual_notes"];
  const truth = (v) => v === true || (typeof v === "number" && v !== 0) || (typeof v === "string" && v !== "" && v !== "0");

  const save = (obj) => {
    const id = Math.trunc(Number(obj?.id) || 0);
    const row = id ? find(id) : null;
    const values = Object.fromEntries(fields.map((k) => [k, obj?.[k] == null ? "" : String(obj[k])]));
    values.out_of_stock = truth(obj?.out_of_stock) ? 1 : 0;
    if (id) {
      if (row) Object.assign(row, values);
      return id;
    }
    const fresh = { id: nextId++, ...values, sort: 0, created_at: Date.now(), images: [] };
    state.products.push(fresh);
    return fresh.id;
  };
  const attach = (p, files) => {
    for (const file of files) p.images.push({ id: nextImage++, file });
  };

  Object.assign(base.channels, {
    "products:list": () => {
      failing("products:list");
      // the engine's order: category, then sort, then id
      return clone(state.products).sort((a, b) => (a.category < b.category ? -1 : a.category > b.category ? 1 : a.sort - b.sort || a.id - b.id));
    },
    "products:save": ([obj]) => (failing("products:save"), save(obj)),
    "products:delete": ([id]) => {
      failing("products:delete");
      state.products = state.products.filter((p) => p.id !== id);
      return { changes: 1 };
    },
    "products:addImages": ([id]) => {
      failing("products:addImages");
      const p = find(id);
      if (p) attach(p, state.picked);
      return state.picked.length;
    },
    "products:removeImage": ([imageId]) => {
      failing("products:removeImage");
      for (const p of state.products) p.images = p.images.filter((i) => i.id !== imageId);
      return { changes: 1 };
    },
    "products:bulkImport": ([category, extra]) => {
      failing("products:bulkImport");
      for (const file of state.picked) {
        const id = save({ category, name: file.replace(/\.[^.]*$/, "").replace(/[-_]+/g, " "), ...(extra || {}) });
        attach(find(id), [file]);
      }
      return state.picked.length;
    },
    "products:exportTemplate": () => (failing("products:exportTemplate"), "/home/d/urun-listesi.xlsx"),
    "products:importExcel": () => (failing("products:importExcel"), clone(state.importAnswer)),
    "products:describe": ([id]) => {
      failing("products:describe");
      const p = find(id);
      if (!p.images.length) throw new Error("Ürünün görseli yok");
      p.visual_notes = state.describeText(p.id).replace(/^["']|["']$/g, "").trim();
      return p.visual_notes;
    },
    "assets:get": () => (failing("assets:get"), clone(state.assets)),
    "assets:set": ([key]) => {
      failing("assets:set");
      const file = state.picked[0];
      if (!file) return null;
      const row = state.assets.find((a) => a.key === key);
      if (row) row.file = file;
      else state.assets.push({ key, file });
      return file;
    },
    "assets:remove": ([key]) => {
      failing("assets:remove");
      state.assets = state.assets.filter((a) => a.key !== key);
      return { changes: 1 };
    },
  });
  return base;
}
