// The page's one door to the engine. Inside the desktop shell the calls go to the shell's
// script message handler "kvt" (WebKitGTK, each postMessage answers a Promise) and events
// arrive through window.__kvtEvent; in a plain browser they go to the engine's developer
// HTTP mode.
//
// Shell contract (what the shell provides):
//   window.webkit.messageHandlers.kvt.postMessage({cmd, args}) -> Promise of the reply,
//     cmd one of "api" {ch, args}, "set_lang" {lang}, "confirm_dialog" {message},
//     "open_url" {url}; a failure rejects with the error text.
//   window.__kvtEvent(evt): called by the shell with {ev, p} (an object, or its JSON text)
//     passed as an argument.
//   window.__kvtShell = {media: "kvt://localhost/m/"}: set by a document-start script; tells
//     the page the media address form. Without it the Linux form is used.
//
// Browser contract (engine developer HTTP mode): the page URL carries `motor` (the engine's
// base address, accepted only as http on 127.0.0.1 or localhost) and `token` (printed by the
// engine at start); the token travels in the header X-Kvt-Token on /api, and as the query
// parameter `token` on /events and /m/, which the page opens without headers.

export type EventHandler = (ev: string, p: unknown) => void;

export interface Api {
  call(ch: string, ...args: unknown[]): Promise<any>;
  on(handler: EventHandler): () => void;
  media(name: string): string;
  confirm(message: string): Promise<boolean>;
  setLang?(lang: string): Promise<void>;
}

export const DEFAULT_ENGINE = "http://127.0.0.1:47811";
export const DEFAULT_SHELL_MEDIA = "kvt://localhost/m/";

// ---- is the engine there? ----
//
// A call that gets no answer from the engine (the browser cannot reach it, the shell is
// restarting it, it refuses the page's token, something else answers at its address) or an
// event stream that drops tells the page that the engine is gone; a stream that opens again
// tells it that the engine may be back (the page then checks with a call). The reasons are the
// engine's and the shell's own Turkish texts, which the page translates.

export type DownKind = "token" | "unreachable" | "restarting" | "other";
export interface EngineDown {
  kind: DownKind;
  reason: string;
}

export const NO_ANSWER = "Arka plan motoruna ulaşılamıyor";
export const NOT_THE_ENGINE = "Bu adresten arka plan motoru cevap vermiyor";
export const WRONG_TOKEN = "erişim anahtarı eksik ya da yanlış";
// The shell's texts for a call that its engine could not take.
const SHELL_DOWN = [
  "Arka plan motoru yeniden başlatılıyor, tekrar deneyin",
  "Arka plan motoru çalışmıyor (yeniden başlatılıyor)",
  "motor cevap vermedi",
];
const SHELL_WRITE_FAILED = "motora yazılamadı: ";

type HealthListener = (down: EngineDown | null) => void;
const healthListeners = new Set<HealthListener>();

// Subscribes to the engine's comings and goings; returns the end of the subscription.
export function onEngineHealth(fn: HealthListener): () => void {
  healthListeners.add(fn);
  return () => {
    healthListeners.delete(fn);
  };
}

export function reportEngine(down: EngineDown | null): void {
  for (const fn of [...healthListeners]) fn(down);
}

// A call's error that is about reaching the engine, not the engine's own answer.
export class EngineGone extends Error {
  constructor(readonly down: EngineDown) {
    super(down.reason);
  }
}

function gone(kind: DownKind, reason: string): EngineGone {
  const down = { kind, reason };
  reportEngine(down);
  return new EngineGone(down);
}

export function shellDownKind(text: string): DownKind | null {
  if (SHELL_DOWN.includes(text) || text.startsWith(SHELL_WRITE_FAILED)) return "restarting";
  return null;
}

interface ShellHandler {
  postMessage(msg: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    api: Api;
    __kvtEvent?: (evt: unknown) => void;
    __kvtShell?: { media?: string };
    webkit?: { messageHandlers?: Record<string, ShellHandler | undefined> };
  }
}

// Percent-encodes a name as one path segment: every reserved character, "/" included.
export function encodeSegment(name: string): string {
  return encodeURIComponent(name).replace(
    /[!'()*]/g,
    (c) => "%" + c.charCodeAt(0).toString(16).toUpperCase(),
  );
}

// undefined inside the list becomes null; an absent trailing argument is simply absent.
function argList(args: unknown[]): unknown[] {
  return args.map((a) => (a === undefined ? null : a));
}

function errorOf(reason: unknown): Error {
  if (typeof reason === "string") return new Error(reason);
  if (reason && typeof (reason as { message?: unknown }).message === "string") {
    return new Error((reason as { message: string }).message);
  }
  return new Error(String(reason));
}

export function shellHandler(w: Window): ShellHandler | undefined {
  const h = w.webkit?.messageHandlers?.kvt;
  return h && typeof h.postMessage === "function" ? h : undefined;
}

// Only http links leave the page, and only through the shell's browser opener.
function installLinkOpener(doc: Document, send: (cmd: string, args: unknown) => Promise<unknown>) {
  doc.addEventListener("click", (e) => {
    if (e.defaultPrevented) return;
    const target = e.target as Element | null;
    const a = target && typeof target.closest === "function" ? target.closest("a[href]") : null;
    if (!a) return;
    const href = (a as HTMLAnchorElement).href;
    if (!/^https?:/i.test(href)) return;
    e.preventDefault();
    send("open_url", { url: href }).catch(() => {});
  });
}

export function shellTransport(w: Window, handler: ShellHandler): Api {
  const send = (cmd: string, args: unknown) => handler.postMessage({ cmd, args });
  const handlers = new Set<EventHandler>();
  const mediaBase = w.__kvtShell?.media || DEFAULT_SHELL_MEDIA;

  w.__kvtEvent = (evt: unknown) => {
    let e = evt as { ev?: unknown; p?: unknown } | null;
    if (typeof evt === "string") {
      try {
        e = JSON.parse(evt);
      } catch {
        return;
      }
    }
    if (!e || typeof e !== "object" || typeof e.ev !== "string") return;
    for (const h of [...handlers]) h(e.ev, e.p);
  };
  installLinkOpener(w.document, send);

  return {
    call(ch, ...args) {
      return send("api", { ch, args: argList(args) }).then(
        (out) => out,
        (reason) => {
          const err = errorOf(reason);
          const kind = shellDownKind(err.message);
          throw kind ? gone(kind, err.message) : err;
        },
      );
    },
    on(h) {
      // A fresh wrapper per subscription, so subscribing the same function twice works.
      const sub: EventHandler = (ev, p) => h(ev, p);
      handlers.add(sub);
      return () => {
        handlers.delete(sub);
      };
    },
    media(name) {
      return mediaBase + encodeSegment(name);
    },
    confirm(message) {
      return send("confirm_dialog", { message }).then(
        (v) => v === true,
        () => false,
      );
    },
    setLang(lang) {
      return send("set_lang", { lang }).then(
        () => undefined,
        () => undefined,
      );
    },
  };
}

// The engine address from `motor`: only an http address on this machine is taken.
export function engineBase(search: string): string {
  const motor = new URLSearchParams(search).get("motor");
  if (!motor) return DEFAULT_ENGINE;
  let u: URL;
  try {
    u = new URL(motor);
  } catch {
    return DEFAULT_ENGINE;
  }
  if (u.protocol !== "http:") return DEFAULT_ENGINE;
  if (u.hostname !== "127.0.0.1" && u.hostname !== "localhost") return DEFAULT_ENGINE;
  return u.origin;
}

export function browserTransport(w: Window): Api {
  const base = engineBase(w.location.search);
  const token = new URLSearchParams(w.location.search).get("token") || "";
  const withToken = (url: string) => (token ? url + "?token=" + encodeURIComponent(token) : url);
  const handlers = new Set<EventHandler>();

  const ES = (w as unknown as typeof globalThis).EventSource;
  let es: EventSource;
  let reopen: ReturnType<typeof setTimeout> | undefined;
  const openStream = () => {
    reopen = undefined;
    es = new ES(withToken(base + "/events"));
    es.onopen = () => reportEngine(null);
    es.onerror = () => {
      if (es.readyState === ES.OPEN) return;
      reportEngine({ kind: "unreachable", reason: NO_ANSWER });
      // A refused stream is not tried again by the browser: the page does it.
      if (es.readyState === ES.CLOSED && !reopen) reopen = setTimeout(openStream, 2000);
    };
    es.onmessage = (m: MessageEvent) => {
      let e: { ev?: unknown; p?: unknown };
      try {
        e = JSON.parse(m.data);
      } catch {
        return;
      }
      if (!e || typeof e !== "object" || typeof e.ev !== "string") return;
      for (const h of [...handlers]) h(e.ev, e.p);
    };
  };
  openStream();

  return {
    async call(ch, ...args) {
      const headers: Record<string, string> = { "content-type": "application/json" };
      if (token) headers["x-kvt-token"] = token;
      let res: Response;
      try {
        res = await w.fetch(base + "/api", {
          method: "POST",
          headers,
          body: JSON.stringify({ ch, args: argList(args) }),
        });
      } catch {
        throw gone("unreachable", NO_ANSWER);
      }
      // Failures come with status 500 and the same body shape, so the status is not read for
      // them; a refused token or an answer that is not the engine's is about reaching it.
      let body: any;
      try {
        body = JSON.parse(await res.text());
      } catch {
        throw gone("other", NOT_THE_ENGINE);
      }
      if (res.status === 401) throw gone("token", typeof body?.error === "string" ? body.error : WRONG_TOKEN);
      // The engine answers: a stream that gave up is opened again.
      if (es.readyState === ES.CLOSED && !reopen) openStream();
      if (body && body.ok === false) throw new Error(String(body.error));
      return body ? body.out : undefined;
    },
    on(h) {
      const sub: EventHandler = (ev, p) => h(ev, p);
      handlers.add(sub);
      return () => {
        handlers.delete(sub);
      };
    },
    media(name) {
      return withToken(base + "/m/" + encodeSegment(name));
    },
    confirm(message) {
      return Promise.resolve(w.confirm(message));
    },
  };
}

export function createApi(w: Window): Api {
  const h = shellHandler(w);
  return h ? shellTransport(w, h) : browserTransport(w);
}

export function apiCall(ch: string, ...args: unknown[]): Promise<any> {
  return window.api.call(ch, ...args);
}

export function mediaUrl(name: string): string {
  return window.api.media(name);
}
