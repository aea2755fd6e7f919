#!/usr/bin/env node
// Timed browser run of the web interface on a shop's year of data and on a tenth of it: for the
// customers, catalogue, orders and conversations pages and the longest chat, the time until
// the page shows its rows, the elements drawn and the renderer's resident memory; for the
// customers search, the time a keystroke and its clearing take to show.
//
//   node bench/ui_pages.mjs [--scale 1] [--engine build/release/engine/kvt-backend]
//
// Scale 1 is 20,000 customers, 5,000 products, 2,000 orders and a chat of 7,729 messages (CI
// runs it at 0.02). Without --engine the pages talk to the fake engine of the interface tests;
// with it, to the engine's developer HTTP mode on a data folder filled with the same shop (15
// messages per chat there).
//
// Needs the built interface (scripts/ui-build) and Debian's Chromium. Prints one line per page
// and size and the year's times as a multiple of the tenth's; fails only when a page never shows.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const root = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const { chromium } = createRequire(join(root, "ui/package.json"))("playwright-core");
const { startFakeEngine, startStaticServer } = await import(join(root, "tests/ui/fake-engine.mjs"));
const S = await import(join(root, "tests/ui/scale-fixtures.mjs"));

const arg = (name, dflt) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const scale = arg("--scale", 1);
const engineBin = (() => {
  const i = process.argv.indexOf("--engine");
  return i > 0 ? resolve(process.argv[i + 1]) : "";
})();
const YEAR = { customers: 20000, products: 5000, orders: 2000, bigChat: 7729 };
const sized = (f) => Object.fromEntries(Object.entries(YEAR).map(([k, v]) => [k, Math.max(20, Math.round(v * f))]));

const rssMb = (pid) => {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
    return m ? Number(m[1]) / 1024 : 0;
  } catch {
    return 0;
  }
};

const freePort = () =>
  new Promise((ok, fail) => {
    const srv = createServer();
    srv.once("error", fail);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => ok(port));
    });
  });

// The shop written straight into the engine's database, in the shapes its channels read.
function shopSql({ customers, products, orders, bigChat }) {
  const H = 3600e3;
  const now = Date.now();
  return `
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<${customers - 1})
INSERT INTO conversations(jid, phone, name, is_saved_contact, unread, created_at)
  SELECT printf('9055%08d@s.whatsapp.net', i), printf('9055%08d', i), 'Müşteri ' || i, i % 4 = 0, i % 50 = 0,
         ${now} - (i + 2) * ${1.5 * H} - 30 * ${24 * H} FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<${customers * 15 - 1})
INSERT INTO messages(jid, wa_id, direction, author, kind, text, processed, ts)
  SELECT printf('9055%08d@s.whatsapp.net', i / 15), 'S' || i, CASE i % 2 WHEN 0 THEN 'in' ELSE 'out' END,
         CASE i % 2 WHEN 0 THEN 'musteri' ELSE 'temsilci' END, 'text', 'Merhaba, fiyat alabilir miyim? ' || i, 1,
         ${now} - (i / 15 + 2) * ${1.5 * H} - (15 - i % 15) * 60000 FROM n;
INSERT INTO conversations(jid, phone, name, is_saved_contact, unread, created_at)
  VALUES('${S.BIG}', '905320000000', 'Büyük Müşteri', 1, 3, ${now} - 365 * ${24 * H});
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<${bigChat - 1})
INSERT INTO messages(jid, wa_id, direction, author, kind, text, processed, ts)
  SELECT '${S.BIG}', 'B' || i, CASE i % 2 WHEN 0 THEN 'in' ELSE 'out' END,
         CASE i % 2 WHEN 0 THEN 'musteri' ELSE 'temsilci' END, 'text', 'Mesaj ' || (i + 1), 1,
         ${now} - 60000 - (${bigChat} - i) * 2400000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<${products - 1})
INSERT INTO products(id, category, name, sizes, price, out_of_stock, sort, created_at)
  SELECT i + 1, 'Kategori ' || (i % 12), 'Ürün ' || (i + 1), 'S, M, L', (100 + i) || ' TL', i % 9 = 0, i, ${now} FROM n;
INSERT INTO product_images(product_id, file, sort) SELECT id, 'urun-' || id || '.png', 0 FROM products;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i<${orders - 1})
INSERT INTO orders(jid, customer_name, phone, address, items, payment, total, status, created_at)
  SELECT printf('9055%08d@s.whatsapp.net', i), 'Müşteri ' || i, printf('9055%08d', i), 'Moda Cad. 5, Kadıköy',
         '[{"product":"Ürün ' || (i + 1) || '","size":"M","quantity":1}]', 'Kapıda ödeme', (200 + i) || ' TL',
         CASE i % 5 WHEN 0 THEN 'yeni' WHEN 1 THEN 'hazirlaniyor' WHEN 2 THEN 'kargoda' WHEN 3 THEN 'teslim' ELSE 'iptal' END,
         ${now} - i * ${4 * H} FROM n;
COMMIT;
`;
}

// The engine in developer HTTP mode on a fresh data folder holding the shop.
export async function startRealEngine(size) {
  const dir = mkdtempSync(join(tmpdir(), "kvt-bench-data-"));
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const env = { ...process.env, KVT_HTTP_TOKEN: "tk" };
  const call = async (ch, ...args) => {
    const r = await fetch(base + "/api", {
      method: "POST",
      headers: { "content-type": "application/json", "x-kvt-token": "tk" },
      body: JSON.stringify({ ch, args }),
    });
    return (await r.json()).out;
  };
  const start = async () => {
    const child = spawn(engineBin, ["-http", `127.0.0.1:${port}`, "-data", dir], { env, stdio: "ignore" });
    for (let i = 0; ; i++) {
      try {
        await call("app:info");
        return child;
      } catch {
        if (i > 600 || child.exitCode !== null) throw new Error("the engine did not answer on " + base);
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  };
  const stop = (child) =>
    new Promise((r) => {
      child.once("exit", r);
      child.kill("SIGTERM");
    });
  // the first start makes the schema; the shop goes in while the engine is down
  await stop(await start());
  const filled = spawnSync("sqlite3", [join(dir, "veri.sqlite")], { input: shopSql(size), encoding: "utf8" });
  if (filled.status !== 0) throw new Error("sqlite3: " + filled.stderr);
  mkdirSync(join(dir, "medya"), { recursive: true });
  const png = S.photoPng(96, 72);
  for (let i = 1; i <= size.products; i++) writeFileSync(join(dir, "medya", `urun-${i}.png`), png);
  const child = await start();
  await call("settings:set", { onboarded: true, agent: { enabled: true } });
  const requests = [];
  return {
    base,
    requests,
    close: async () => {
      await stop(child);
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function measureSize(browser, site, size, media) {
  const fx = S.scaleShop(size);
  const engine = engineBin
    ? await startRealEngine(size)
    : await startFakeEngine({ token: "tk", origins: [site.base], mediaDir: media, channels: fx.channels });
  const cdp = await browser.newBrowserCDPSession();
  const renderers = async () => {
    const { processInfo } = await cdp.send("SystemInfo.getProcessInfo");
    return processInfo.filter((p) => p.type === "renderer").map((p) => p.id);
  };
  const url = `${site.base}/?motor=${encodeURIComponent(engine.base)}&token=tk`;
  const out = [];
  const open = async (pageId, ready, then) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 820 } });
    await context.addInitScript((id) => localStorage.setItem("kvt-page", id), pageId);
    const page = await context.newPage();
    page.setDefaultTimeout(600000);
    const t0 = Date.now();
    await page.goto(url);
    await page.waitForSelector(ready);
    let ms = Date.now() - t0;
    const extra = then ? await then(page) : {};
    if (extra.ms !== undefined) ms = extra.ms;
    // settled: pictures that were going to load have loaded
    await page.waitForLoadState("networkidle").catch(() => {});
    const elements = await page.evaluate(() => document.getElementsByTagName("*").length);
    const pictures = await page.evaluate(() => performance.getEntriesByType("resource").filter((e) => e.name.includes("/m/")).length);
    if (pictures) extra.more = { ...extra.more, pictures };
    let mb = 0;
    for (const pid of await renderers()) mb = Math.max(mb, rssMb(pid));
    out.push({ page: extra.name ?? pageId, ms, elements, mb: Math.round(mb), ...extra.more });
    await context.close();
  };
  const timeUntil = async (page, act, done, value) => {
    const t0 = Date.now();
    await act();
    await page.waitForFunction(done, value);
    return Date.now() - t0;
  };

  await open("customers", "#customers tbody tr.clickable", async (page) => {
    const all = await page.locator("#customer-count").innerText();
    const key = await timeUntil(page, () => page.press("#customer-search", "z"), (n) => document.querySelector("#customer-count")?.textContent !== n, all);
    const clear = await timeUntil(page, () => page.fill("#customer-search", ""), (n) => document.querySelector("#customer-count")?.textContent === n, all);
    return { more: { keystroke: key, clearing: clear } };
  });
  await open("catalog", ".product");
  await open("orders", "#orders tbody tr select");
  await open("conv", "#conv-list .conv-row");
  await open("conv", `.conv-row[data-jid="${S.BIG}"]`, async (page) => {
    const t0 = Date.now();
    await page.click(`.conv-row[data-jid="${S.BIG}"]`);
    await page.waitForSelector("#conv-messages .bubble");
    return { name: "largest chat", ms: Date.now() - t0 };
  });
  await cdp.detach();
  await engine.close();
  return out;
}

// Run as a program (imported, it only lends startRealEngine).
if (process.argv[1] === fileURLToPath(import.meta.url)) await main();

async function main() {
  const site = await startStaticServer(join(root, "ui/dist"));
  const media = mkdtempSync(join(tmpdir(), "kvt-bench-media-"));
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium-headless-shell",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run"],
  });
  let failed = false;
  try {
    const year = sized(scale);
    const tenth = sized(scale / 10);
    S.writeScaleMedia(media, year.products);
    const runs = {};
    for (const [label, size] of [["tenth", tenth], ["full", year]]) {
      runs[label] = await measureSize(browser, site, size, media);
      for (const r of runs[label]) {
        const more = Object.entries(r)
          .filter(([k]) => !["page", "ms", "elements", "mb"].includes(k))
          .map(([k, v]) => ` ${k} ${v}${k === "pictures" ? "" : " ms"}`)
          .join("");
        console.log(`${label.padEnd(5)} ${JSON.stringify(size)} ${r.page.padEnd(13)} ${String(r.ms).padStart(6)} ms ${String(r.elements).padStart(7)} elements ${String(r.mb).padStart(5)} MB renderer${more}`);
      }
    }
    runs.full.forEach((r, i) => {
      const t = runs.tenth[i];
      console.log(`ratio ${r.page.padEnd(13)} ${(r.ms / Math.max(1, t.ms)).toFixed(2)}x the tenth's time, ${r.mb} MB`);
    });
  } catch (e) {
    console.error("FAILED:", e);
    failed = true;
  } finally {
    await browser.close();
    await site.close();
    rmSync(media, { recursive: true, force: true });
  }
  process.exit(failed ? 1 : 0);
}
