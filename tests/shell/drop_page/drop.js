// A page without drop zones that tries to leave for an outside address once the test names one
// (the file "go" of the fake engine's folder); the fake engine records every call.
const handler = window.webkit.messageHandlers.kvt;
const call = (ch, args) => handler.postMessage({ cmd: "api", args: { ch, args } });
call("loaded", [location.href]);
let ticks = 0;
let gone = false;
setInterval(() => {
  call("tick", [++ticks]);
  if (gone) return;
  call("file", ["go"]).then((url) => {
    if (typeof url !== "string" || gone) return;
    gone = true;
    url = url.trim();
    const frame = document.createElement("iframe");
    frame.src = url;
    document.body.appendChild(frame);
    window.open(url);
    location.href = url;
    call("went", [url]);
  });
}, 200);
