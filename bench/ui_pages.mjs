#!/usr/bin/env node
// Timed browser run of the web interface on a shop's year of data and on a tenth of it: for the
// customers, catalogue, orders and conversations pages and the longest chat, the time until
// the page shows its rows, the elements drawn and the renderer's resident memory; for the
// customers search, the time a keystroke and its clearing take to show.
//
//   node bench/ui_pages.mjs [--scale 1]     (1: 20,000 customers, 5,000 products, 2,000 orders,
//                                            a chat of 7,729 messages; CI runs it at 0.02)
//
// Needs the built interface (scripts/ui-build) and Debian's Chromium. Prints one line per page
// and size and the year's times as a multiple of the tenth's; fails only when a page never shows.
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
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

async function measureSize(browser, site, size, media) {
  const fx = S.scaleShop(size);
  const engine = await startFakeEngine({ token: "tk", origins: [site.base], mediaDir: media, channels: fx.channels });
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
  await open("catalog", ".product", async () => ({ more: { pictures: engine.requests.filter((r) => r.path.startsWith("/m/")).length } }));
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
