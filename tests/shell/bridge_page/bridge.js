// Drives the shell's page bridge against the fake engine, which records every call it reads.
const handler = window.webkit.messageHandlers.kvt;
const shell = (cmd, args) => handler.postMessage({ cmd, args });
const call = (ch, args) => shell("api", { ch, args });
const text = (err) => String(err && err.message !== undefined ? err.message : err);
const emit = (ev, p) => call("emit", [JSON.stringify({ ev, p })]);
document.addEventListener("securitypolicyviolation", (e) => {
  if (e.blockedURI === "inline") call("inline-blocked", [e.effectiveDirective]);
  else call("csp", [e.effectiveDirective]);
});
window.__kvtEvent = (e) => call("seen", [JSON.parse(e)]);
call("media", [window.__kvtShell && window.__kvtShell.media]);
call("echo", [1, "iki"]).then(
  (out) => call("got", [out]).then(() => call("emit", [JSON.stringify({ ev: "ping", p: { n: 1 } })])),
  (err) => call("got-error", [String(err)]));
call("fail", ["olmadı"]).catch((err) => call("rejected", [text(err)]));
handler.postMessage({ cmd: "api", args: { ch: 5 } }).catch(() => call("bad-args-refused", []));
fetch("http://127.0.0.1:9/").catch(() => {});
new Image().src = "http://127.0.0.1:9/outside.png";

// The tray follows the page's language and the WhatsApp status.
shell("set_lang", {}).catch(() => call("lang-refused", []));
shell("set_lang", { lang: "tr" }).then(() => {
  call("lang-set", []);
  emit("wa", { status: "bagli" });
  // Keeping awake: two "on" events, one request; "off" releases it. The engine reads the
  // lines in order, so the events arrive in order.
  emit("system", { prevent_sleep: true });
  emit("system", { prevent_sleep: true });
  emit("system", { prevent_sleep: false });
  call("system-sent", []);
});
shell("open_url", { url: "mailto:a@example.com" }).catch((err) => call("url-refused", [text(err)]));

// An inline script added at run time: refused by the policy, and the refusal is reported.
document.addEventListener("DOMContentLoaded", () => {
  const s = document.createElement("script");
  s.textContent = 'window.webkit.messageHandlers.kvt.postMessage({ cmd: "api", args: { ch: "inline-ran", args: [] } });';
  document.body.appendChild(s);
});

// Pictures from the media scheme: one in the media folder, one a link out of it.
document.addEventListener("DOMContentLoaded", () => {
  for (const name of ["red.png", "outside.png"]) {
    const img = new Image();
    img.onload = () => call("img-loaded", [name]);
    img.onerror = () => call("img-failed", [name]);
    img.src = window.__kvtShell.media + name + "?v=1";
    document.body.appendChild(img);
  }
});
