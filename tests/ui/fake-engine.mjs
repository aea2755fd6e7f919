// A stand-in for the engine's developer HTTP mode, for the web interface's browser tests.
// It serves what the engine serves there: POST /api with {ch, args} answering {ok, out} or
// status 500 with {ok: false, error}, the server-sent-event stream /events, and media files
// under /m/. Like the engine it binds 127.0.0.1 only, checks the Host header, wants the start
// token (header X-Kvt-Token on /api, query parameter `token` on /events and /m/) and allows
// only listed origins.
//
// Channels are plain functions in `channels`: they get the argument list and return the
// answer (or a promise of it); a thrown Error becomes the error answer.
import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { basename, extname, join } from "node:path";

const TYPES = { ".png": "image/png", ".jpg": "image/jpeg", ".txt": "text/plain", ".ogg": "audio/ogg" };

export async function startFakeEngine({ token = "t0k3n", origins = [], mediaDir = null, channels = {} } = {}) {
  const calls = [];
  const streams = new Set();
  const fake = { token, calls, channels, origins, requests: [], pending: 0 };

  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    fake.requests.push({ method: req.method, path: url.pathname, origin: req.headers.origin || "" });

    if (req.headers.host !== fake.host) {
      res.writeHead(421).end();
      return;
    }
    const origin = req.headers.origin;
    if (origin && (origin === fake.base || origins.includes(origin))) {
      res.setHeader("Access-Control-Allow-Origin", origin);
      res.setHeader("Access-Control-Allow-Headers", "content-type, x-kvt-token");
      res.setHeader("Vary", "Origin");
    }
    const route = url.pathname === "/api" || url.pathname === "/events" || url.pathname.startsWith("/m/");
    if (!route) {
      res.writeHead(404).end();
      return;
    }
    if (url.pathname === "/api" && req.method === "OPTIONS") {
      res.writeHead(200).end();
      return;
    }
    const given = url.pathname === "/api" ? req.headers["x-kvt-token"] : url.searchParams.get("token");
    if (given !== token) {
      res.writeHead(401, { "content-type": "application/json" });
      res.end(JSON.stringify({ ok: false, error: "erişim anahtarı eksik ya da yanlış" }) + "\n");
      return;
    }

    if (url.pathname === "/api") {
      if (req.method !== "POST" || !String(req.headers["content-type"] || "").startsWith("application/json")) {
        res.writeHead(405).end();
        return;
      }
      // counted from the first byte to the answer, so a test can wait until the page is quiet
      fake.pending++;
      res.on("close", () => fake.pending--);
      let body = "";
      req.setEncoding("utf8");
      req.on("data", (c) => (body += c));
      req.on("end", async () => {
        let ch = "";
        let args = [];
        try {
          const v = JSON.parse(body);
          ch = typeof v.ch === "string" ? v.ch : "";
          args = Array.isArray(v.args) ? v.args : [];
        } catch {
          // an undecodable body is a call without a channel
        }
        calls.push({ ch, args });
        let answer;
        try {
          const h = channels[ch];
          if (!h) throw new Error("bilinmeyen çağrı: " + ch);
          const out = await h(args);
          answer = { ok: true, out: out === undefined ? null : out };
        } catch (e) {
          answer = { ok: false, error: e instanceof Error ? e.message : String(e) };
        }
        res.writeHead(answer.ok ? 200 : 500, { "content-type": "application/json" });
        res.end(JSON.stringify(answer) + "\n");
      });
      return;
    }

    if (url.pathname === "/events") {
      res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
      res.write(": ping\n\n");
      streams.add(res);
      req.on("close", () => streams.delete(res));
      return;
    }

    // /m/: only the last path element, inside the media folder
    const name = basename(decodeURIComponent(url.pathname.slice(3)));
    const file = mediaDir && name ? join(mediaDir, name) : null;
    if (!file || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(name)] || "application/octet-stream" });
    createReadStream(file).pipe(res);
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  fake.port = port;
  fake.host = `127.0.0.1:${port}`;
  fake.base = `http://127.0.0.1:${port}`;
  fake.subscribers = () => streams.size;
  fake.emit = (ev, p) => {
    const line = "data: " + JSON.stringify({ ev, p }) + "\n\n";
    for (const s of streams) s.write(line);
  };
  fake.close = () =>
    new Promise((resolve) => {
      for (const s of streams) s.destroy();
      streams.clear();
      server.closeAllConnections?.();
      server.close(() => resolve());
    });
  // An engine that died (close) starts again at the same address, as a restarted engine does.
  fake.reopen = () => new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      server.off("error", reject);
      resolve();
    });
  });
  return fake;
}

// Serves a folder of static files (the built interface) on 127.0.0.1.
export async function startStaticServer(dir) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    let path = decodeURIComponent(url.pathname);
    if (path.endsWith("/")) path += "index.html";
    const file = join(dir, path);
    if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    const types = { ".html": "text/html; charset=utf-8", ".js": "text/javascript", ".css": "text/css", ".txt": "text/plain; charset=utf-8" };
    res.writeHead(200, { "content-type": types[extname(file)] || "application/octet-stream" });
    createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    base: `http://127.0.0.1:${port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
      }),
  };
}
