#!/usr/bin/env bash
# The desktop shell as a user sees it, on a virtual display with a private session bus:
#   gui_test.sh SHELL FAKE_ENGINE X11_PROBE REAL_ENGINE
# Never touches the machine's own settings: configuration, data and keyrings live in a
# temporary folder.
set -euo pipefail
shell=$(realpath "$1") fake=$(realpath "$2") probe=$(realpath "$3") real=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
title="Vexa AI Assistant"
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [[ -n "${KEEP_SHOT:-}" ]] && cp "$work/shot.ppm" "$KEEP_SHOT" 2>/dev/null; rm -rf "$work"
}
trap cleanup EXIT
export XDG_CONFIG_HOME=$work/cfg XDG_DATA_HOME=$work/share KVT_USER_DATA=$work/data NO_AT_BRIDGE=1
export FAKE_ENGINE_DIR=$work/fake KVT_NO_AUTOSTART=1
mkdir -p "$work/cfg" "$work/share" "$work/fake" "$work/fakebin" "$work/alone"
passed=0 failed=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok: $name"; else failed=$((failed + 1)); echo "FAIL: $name"; fi
}
window_is() {  # window_is STATE: waits up to 15 s for the window to be in STATE
  for _ in $(seq 1 300); do
    [[ "$("$probe" mapped "$title")" == "$1" ]] && return 0
    sleep 0.05
  done
  return 1
}
# The shell with the fake engine beside it.
cp "$shell" "$work/fakebin/riviziv_dizozo"
ln -s "$fake" "$work/fakebin/kvt-backend"

# 1. Shown at the engine's "ready", showing the page; closing hides; a second launch shows.
printf 'send {"ev":"ready","p":{"dataDir":"%s","version":"0.2.2","system":{"start_minimized":false}}}\nserve\n' \
  "$work/data" >"$work/fake/script"
"$work/fakebin/riviziv_dizozo" 2>"$work/shell.err" &
pids+=($!)
shell_pid=$!
check "window shown at ready" window_is 1
page_drawn() {
  for _ in $(seq 1 100); do
    local colours
    colours=$("$probe" shot "$title" "$work/shot.ppm" || echo 0)
    ((colours >= 8)) && return 0
    sleep 0.1
  done
  return 1
}
check "screenshot shows the page, not a blank window" page_drawn
"$probe" close "$title"
check "closing the window hides it" window_is 0
check "the shell lives on after the close" kill -0 "$shell_pid"
"$work/fakebin/riviziv_dizozo" 2>>"$work/shell.err"
check "a second launch shows the running window" window_is 1

# 2. The page bridge: calls and answers, rejections, events, the content security policy.
kill "$shell_pid" 2>/dev/null || true
wait "$shell_pid" 2>/dev/null || true
mkdir -p "$work/bridgebin"
cp "$shell" "$work/bridgebin/riviziv_dizozo"
ln -s "$fake" "$work/bridgebin/kvt-backend"
cp -r "$here/bridge_page" "$work/bridgebin/ui"
rm -f "$work/fake/runs"
printf 'send {"ev":"ready","p":{}}\nserve\n' >"$work/fake/script"
"$work/bridgebin/riviziv_dizozo" 2>>"$work/shell.err" &
pids+=($!)
bridge_pid=$!
seen_call() {  # seen_call PATTERN: waits for the fake engine to have read a matching line
  for _ in $(seq 1 200); do
    grep -Fq -- "$1" "$work/fake/read.1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}
check "a page call reaches the engine" seen_call '"args":[1,"iki"],"ch":"echo"'
check "its answer resolves the page's promise" seen_call '"args":[{"args":[1,"iki"],"ch":"echo"}],"ch":"got"'
check "an engine error rejects with its text" seen_call '"args":["olmadı"],"ch":"rejected"'
check "the page learns the media address form" seen_call '"args":["kvt://localhost/m/"],"ch":"media"'
check "an engine event reaches the page" seen_call '"args":[{"ev":"ping","p":{"n":1}}],"ch":"seen"'
check "api without ch and args is refused" seen_call '"ch":"bad-args-refused"'
check "the policy blocks other addresses" seen_call '"args":["connect-src"],"ch":"csp"'
check "the policy blocks inline scripts" bash -c "! grep -q inline-ran '$work/fake/read.1'"

# 3. Smoke mode beside the running shell, with an engine that ignores the end of its input:
#    the report, then the engine killed after about 3 s.
rm -f "$work/fake/runs"
printf 'hang-on-eof\nsend {"ev":"ready","p":{}}\nserve\n' >"$work/fake/script"
start_ns=$(date +%s%N)
"$work/fakebin/riviziv_dizozo" --smoke 2>>"$work/shell.err" | while IFS= read -r line; do
  echo "$(date +%s%N) $line"
done >"$work/smoke.out" || true
end_ns=$(date +%s%N)
motor_ns=$(awk '/SMOKE motor=true/ {print $1}' "$work/smoke.out")
check "smoke beside a running shell reports the engine" test -n "$motor_ns"
if [[ -n "$motor_ns" ]]; then
  waited=$(((end_ns - motor_ns) / 1000000))
  echo "quit waited ${waited} ms"
  check "an engine that ignores the end of input is ended after about 3 s" test "$waited" -ge 2800 -a "$waited" -le 6000
fi
hung=$(cat "$work/fake/pid.1" 2>/dev/null || echo 0)
engine_gone() { local s; s=$(awk '{print $3}' "/proc/$hung/stat" 2>/dev/null || echo gone); [[ $s == gone || $s == Z ]]; }
check "the hanging engine is gone" engine_gone
check "the running shell is untouched by the smoke run" kill -0 "$bridge_pid"
kill "$bridge_pid" 2>/dev/null || true
wait "$bridge_pid" 2>/dev/null || true

# 4. Started from the login entry ("--hidden") with start_minimized on: ready, still hidden.
rm -f "$work/fake/runs"
printf 'send {"ev":"ready","p":{"system":{"start_minimized":true}}}\nserve\n' >"$work/fake/script"
: >"$work/hidden.err"
"$work/fakebin/riviziv_dizozo" --hidden 2>"$work/hidden.err" &
pids+=($!)
hidden_pid=$!
engine_ready() {
  for _ in $(seq 1 300); do
    grep -q 'motor hazır' "$work/hidden.err" && return 0
    sleep 0.05
  done
  return 1
}
check "the hidden start sees the engine ready" engine_ready
sleep 0.5
check "the window stays hidden" test "$("$probe" mapped "$title")" != 1
kill "$hidden_pid" 2>/dev/null || true
wait "$hidden_pid" 2>/dev/null || true

# 5. Smoke with the real engine beside the shell, then with no engine at all.
if [[ -n "$real" ]]; then
  out=$("$shell" --smoke 2>>"$work/shell.err") && rc=0 || rc=$?
  echo "$out" | grep SMOKE || true
  check "smoke with the engine exits 0" test "$rc" -eq 0
  check "smoke prints the page line" grep -Eq "^SMOKE OK $title sayfa=[0-9]+ms$" <<<"$out"
  check "smoke prints the engine line" grep -Eq '^SMOKE motor=true toplam=[0-9]+ms$' <<<"$out"
fi
cp "$shell" "$work/alone/riviziv_dizozo"
out=$("$work/alone/riviziv_dizozo" --smoke 2>>"$work/shell.err") && rc=0 || rc=$?
echo "$out" | grep SMOKE || true
check "smoke without an engine exits non-zero" test "$rc" -ne 0
check "smoke without an engine says motor=false" grep -Eq '^SMOKE motor=false toplam=[0-9]+ms$' <<<"$out"

grep -v '^dbus-daemon' "$work/shell.err" | grep '\[kabuk\]' | sort | uniq -c || true
echo "$passed passed, $failed failed"
((failed == 0))
