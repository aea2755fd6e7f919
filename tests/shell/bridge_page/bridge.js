// Drives the shell's page bridge against the fake engine, which records every call it reads.
const handler = window.webkit.messageHandlers.kvt;
const call = (ch, args) => handler.postMessage({ cmd: "api", args: { ch, args } });
document.addEventListener("securitypolicyviolation", (e) => call("csp", [e.effectiveDirective]));
window.__kvtEvent = (e) => call("seen", [JSON.parse(e)]);
call("media", [window.__kvtShell && window.__kvtShell.media]);
call("echo", [1, "iki"]).then(
  (out) => call("got", [out]).then(() => call("emit", [JSON.stringify({ ev: "ping", p: { n: 1 } })])),
  (err) => call("got-error", [String(err)]));
call("fail", ["olmadı"]).catch((err) => call("rejected", [String(err && err.message !== undefined ? err.message : err)]));
handler.postMessage({ cmd: "api", args: { ch: 5 } }).catch(() => call("bad-args-refused", []));
fetch("http://127.0.0.1:9/").catch(() => {});
