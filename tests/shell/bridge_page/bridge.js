// Drives the shell's page bridge against the fake engine, which records every call it reads.
const shell = window.__kvtShell;
const call = (ch, args) => shell.invoke("api", { ch, args });
document.addEventListener("securitypolicyviolation", (e) => call("csp", [e.effectiveDirective]));
shell.listen((e) => call("seen", [e]));
call("echo", [1, "iki"]).then(
  (out) => call("got", [out]).then(() => call("emit", [JSON.stringify({ ev: "ping", p: { n: 1 } })])),
  (err) => call("got-error", [String(err)]));
call("fail", ["olmadı"]).catch((err) => call("rejected", [String(err && err.message !== undefined ? err.message : err)]));
shell.invoke("api", { ch: 5 }).catch(() => call("bad-args-refused", []));
fetch("http://127.0.0.1:9/").catch(() => {});
