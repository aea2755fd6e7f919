#!/usr/bin/env bash
# The desktop shell as a user sees it, on a virtual display with a private session bus:
#   gui_test.sh PART SHELL FAKE_ENGINE X11_PROBE FAKE_DESKTOP_BUS UI_DIST [REAL_ENGINE [FAKE_WA_SERVER]]
# PART is one of window, bridge, drop, quit, hidden, smoke, home, pairing, nostart: each a short
# test of its own.
# KEEP_SHOT=FILE keeps a part's last screenshot; SHOT_DIR=DIR is where the pairing part saves its
# screenshots (wa-pairing-qr.png, wa-pairing-connected.png).
# Never touches the machine's own settings: configuration, data and keyrings live in a
# temporary folder, and the "system bus" is the private session bus with a fake logind on it.
set -euo pipefail
part=$1
shift
shell=$(realpath "$1") fake=$(realpath "$2") probe=$(realpath "$3") desktop_bus=$(realpath "$4")
ui_dist=$5 real=${6:-} fake_wa=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
title="Vexa AI Assistant"
work=$(mktemp -d)
pids=()
watchdog=""
cleanup() {
  local rc=$? i
  [[ -z "$watchdog" ]] || kill "$watchdog" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [[ -n "${KEEP_SHOT:-}" && -f "$work/shot.ppm" ]]; then cp "$work/shot.ppm" "$KEEP_SHOT"; fi
  # A failed part (or one that stopped on the way) shows what the programs said, which the
  # removed folder would take with it.
  if ((rc != 0)); then
    for f in "$work"/*.err; do
      [[ -s "$f" ]] || continue
      echo "--- last lines of ${f##*/}:"
      { grep -v '^dbus-daemon' "$f" || true; } | tail -n 30
    done
  fi
  # A shell just told to end, and its engine, may still write into the folder for a moment: a
  # failed removal is tried again and never decides the test's result.
  for i in {1..40}; do
    rm -rf "$work" 2>/dev/null && break
    sleep 0.25
  done
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 1' TERM
# ctest shows nothing of a test it stops at its timeout: a part that hangs is ended here first,
# saying which check it was waiting in.
(
  sleep 100 </dev/null >/dev/null 2>&1
  echo "FAIL: the part did not end within 100 s, waiting in: $(cat "$work/step" 2>/dev/null || echo "its start")"
  kill -TERM $$ 2>/dev/null || true
  pkill -TERM -P $$ 2>/dev/null || true  # the check it waits in (and this watchdog)
) &
watchdog=$!
export XDG_CONFIG_HOME=$work/cfg XDG_DATA_HOME=$work/share KVT_USER_DATA=$work/data NO_AT_BRIDGE=1
export FAKE_ENGINE_DIR=$work/fake KVT_NO_AUTOSTART=1 XDG_RUNTIME_DIR=$work/run
export DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS
mkdir -p "$work/cfg" "$work/share" "$work/fake" "$work/fakebin" "$work/alone" "$work/run"
chmod 700 "$work/run"
# The tray host and logind: registrations and inhibitor requests land in bus.log.
"$desktop_bus" "$work/bus.log" &
pids+=($!)
eventually() {  # eventually COMMAND...: runs it until it succeeds, for up to 30 s
  for ((end = SECONDS + 30; SECONDS < end; )); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
eventually grep -q '^up$' "$work/bus.log" 2>/dev/null
passed=0 failed=0
check() {  # check NAME CONDITION...
  local name=$1; shift
  echo "$name" >"$work/step"
  if "$@"; then passed=$((passed + 1)); echo "ok: $name (${SECONDS} s)"; else failed=$((failed + 1)); echo "FAIL: $name (${SECONDS} s)"; fi
}
window_is() {  # window_is STATE: waits up to 30 s for the window to be in STATE
  for ((end = SECONDS + 30; SECONDS < end; )); do
    [[ "$("$probe" mapped "$title")" == "$1" ]] && return 0
    sleep 0.05
  done
  return 1
}
# The shell with the fake engine beside it.
cp "$shell" "$work/fakebin/riviziv_dizozo"
ln -s "$fake" "$work/fakebin/kvt-backend"

tray_item() {  # the bus name and path of the newest tray item of the shell with pid $1
  local name path
  item=""
  while read -r _ name path; do
    [[ "$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.GetConnectionUnixProcessID "$name" 2>/dev/null)" == "(uint32 $1,)" ]] &&
      item="$name $path"
  done < <(grep '^item ' "$work/bus.log")
  [[ -n "${item:-}" ]]
}
tray_shows() {  # tray_shows PID TITLE LABEL...: waits up to 30 s for the tray's title and menu labels
  local pid=$1 want_title=$2; shift 2
  local want_labels
  want_labels=$(printf '%s\n' "$@")
  for ((end = SECONDS + 30; SECONDS < end; )); do
    item=""
    if tray_item "$pid"; then
      set -- $item
      local got_title got_labels
      got_title=$(gdbus call --session --dest "$1" --object-path "$2" --method org.freedesktop.DBus.Properties.Get \
        org.kde.StatusNotifierItem Title 2>/dev/null | sed -E "s/^\(<'(.*)'>,\)$/\1/")
      got_labels=$(gdbus call --session --dest "$1" --object-path "$2/Menu" --method com.canonical.dbusmenu.GetLayout \
        -- 0 -1 "['label']" 2>/dev/null | grep -o "'label': <'[^']*'>" | sed -E "s/'label': <'(.*)'>/\1/" | tail -n +2)
      [[ "$got_title" == "$want_title" && "$got_labels" == "$want_labels" ]] && return 0
    fi
    sleep 0.1
  done
  echo "tray: title '$got_title', labels: $got_labels"
  return 1
}
seed_first_run() {  # seed_first_run SETTINGS: the real engine, alone, takes these settings into $work/realdata
  mkdir -p "$work/realdata"
  mkfifo "$work/engine.in"
  KVT_USER_DATA=$work/realdata "$real" <"$work/engine.in" >"$work/engine.out" 2>/dev/null &
  local engine_pid=$!
  exec 3>"$work/engine.in"
  printf '{"id":1,"ch":"settings:set","args":[%s]}\n' "$1" >&3
  check "the real engine takes the finished first run" eventually grep -q '"id":1,"ok":true' "$work/engine.out"
  exec 3>&-  # the end of its input ends the engine
  wait "$engine_pid" || true
}
if [[ $part == window ]]; then
# Shown at the engine's "ready", showing the page; closing hides; a second launch shows.
printf 'send {"ev":"ready","p":{"dataDir":"%s","version":"0.2.2","system":{"start_minimized":false}}}\nserve\n' \
  "$work/data" >"$work/fake/script"
"$work/fakebin/riviziv_dizozo" 2>"$work/shell.err" &
pids+=($!)
shell_pid=$!
check "window shown at ready" window_is 1
page_drawn() {
  for ((end = SECONDS + 30; SECONDS < end; )); do
    local colours
    colours=$("$probe" shot "$title" "$work/shot.ppm" || echo 0)
    ((colours >= 8)) && return 0
    sleep 0.1
  done
  return 1
}
check "screenshot shows the page, not a blank window" page_drawn
check "the window asks for a minimum size of 980 x 640" test "$("$probe" minsize "$title")" = 980x640
icon_at_every_size() {  # every size a desktop may ask for, each image drawn (opaque pixels)
  local got want="16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256"
  got=$("$probe" icon "$title")
  [[ "$(sed -E 's/:[0-9]+//g' <<<"$got")" == "$want" ]] && ! grep -qE ':0( |$)' <<<"$got" && return 0
  echo "icon: $got"
  return 1
}
check "the window carries the application icon at every size" icon_at_every_size
check "the tray icon registers with the tray host" tray_item "$shell_pid"
"$probe" close "$title"
check "closing the window hides it" window_is 0
check "the shell lives on after the close" kill -0 "$shell_pid"
"$work/fakebin/riviziv_dizozo" 2>>"$work/shell.err"
check "a second launch shows the running window" window_is 1
tray_click() {  # tray_click N: chooses the menu's Nth entry (1 status, 2 separator, 3 open, 4 quit)
  tray_item "$shell_pid" || return 1
  set -- "$1" $item
  local id
  id=$(gdbus call --session --dest "$2" --object-path "$3/Menu" --method com.canonical.dbusmenu.GetLayout \
    -- 0 -1 "['label']" | grep -oE '<\(([0-9]+),' | sed -n "${1}p" | tr -dc 0-9)
  gdbus call --session --dest "$2" --object-path "$3/Menu" --method com.canonical.dbusmenu.Event \
    -- "$id" clicked '<0>' 0 >/dev/null
}
"$probe" close "$title"
window_is 0 || true
tray_click 3
check "the tray's open item shows the window" window_is 1
engine_pid=$(cat "$work/fake/pid.1")
tray_click 4
ended() {  # ended PID: waits up to 30 s for the process to be gone
  for ((end = SECONDS + 30; SECONDS < end; )); do
    local st
    st=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || echo gone)
    [[ $st == gone || $st == Z ]] && return 0
    sleep 0.05
  done
  return 1
}
check "the tray's quit item ends the shell" ended "$shell_pid"
wait "$shell_pid" && rc=0 || rc=$?
check "quitting from the tray exits with code 0" test "$rc" -eq 0
check "quitting from the tray ends the engine" ended "$engine_pid"
fi

if [[ $part == bridge ]]; then
# The page bridge: calls and answers, rejections, events, the content security policy, the tray,
# the media scheme and the system settings.
mkdir -p "$work/bridgebin"
cp "$shell" "$work/bridgebin/riviziv_dizozo"
ln -s "$fake" "$work/bridgebin/kvt-backend"
cp -r "$here/bridge_page" "$work/bridgebin/ui"
mkdir -p "$work/mediadata/medya"
cp "$here/media_files/red.png" "$work/mediadata/medya/red.png"
cp "$here/media_files/blue.png" "$work/blue.png"
ln -s "$work/blue.png" "$work/mediadata/medya/outside.png"
rm -f "$work/fake/runs"
printf 'send {"ev":"ready","p":{"dataDir":"%s"}}\nserve\n' "$work/mediadata" >"$work/fake/script"
"$work/bridgebin/riviziv_dizozo" 2>>"$work/shell.err" &
pids+=($!)
bridge_pid=$!
seen_call() {  # seen_call PATTERN: waits for the fake engine to have read a matching line
  eventually grep -Fq -- "$1" "$work/fake/read.1" 2>/dev/null
}
check "a page call reaches the engine" seen_call '"args":[1,"iki"],"ch":"echo"'
check "its answer resolves the page's promise" seen_call '"args":[{"args":[1,"iki"],"ch":"echo"}],"ch":"got"'
check "an engine error rejects with its text" seen_call '"args":["olmadı"],"ch":"rejected"'
check "the page learns the media address form" seen_call '"args":["kvt://localhost/m/"],"ch":"media"'
check "an engine event reaches the page" seen_call '"args":[{"ev":"ping","p":{"n":1}}],"ch":"seen"'
check "api without ch and args is refused" seen_call '"ch":"bad-args-refused"'
check "the policy blocks other addresses" seen_call '"args":["connect-src"],"ch":"csp"'
check "the policy blocks pictures from other addresses" seen_call '"args":["img-src"],"ch":"csp"'
check "the policy reports the blocked inline script" seen_call '"ch":"inline-blocked"'
check "the policy blocks inline scripts" bash -c "! grep -q inline-ran '$work/fake/read.1'"
check "a picture of the media folder loads" seen_call '"args":["red.png"],"ch":"img-loaded"'
check "a link out of the media folder is not followed" seen_call '"args":["outside.png"],"ch":"img-failed"'
picture_drawn() {  # the 160 x 100 red picture is on the screen, and nothing of the blue one
  for ((end = SECONDS + 30; SECONDS < end; )); do
    red=$("$probe" count "$title" d01010) blue=$("$probe" count "$title" 1010d0)
    ((red >= 15000 && blue == 0)) && return 0
    sleep 0.1
  done
  echo "red pixels: $red, blue pixels: $blue"
  return 1
}
check "the screenshot shows the media picture" picture_drawn
check "open_url refuses other schemes" seen_call '"args":["yalnız web bağlantıları açılır"],"ch":"url-refused"'
check "set_lang without a text is refused" seen_call '"ch":"lang-refused"'
check "set_lang answers" seen_call '"ch":"lang-set"'
check "set_lang re-labels the tray, the status follows the wa event" tray_shows "$bridge_pid" \
  "$title — 🟢 WhatsApp bağlı" "🟢 WhatsApp bağlı" "Pencereyi aç" "Tamamen çık (temsilci durur)"
check "the system events reach the page" seen_call '"ch":"system-sent"'
inhibited_once() {
  for ((end = SECONDS + 30; SECONDS < end; )); do
    [[ "$(grep -c '^inhibit ' "$work/bus.log")" == 1 && "$(grep -c '^released$' "$work/bus.log")" == 1 ]] && return 0
    sleep 0.05
  done
  return 1
}
check "two prevent_sleep events make one idle inhibitor, off releases it" inhibited_once
check "the inhibitor asks logind to block idleness, its reason in the page's language" grep -q '^inhibit idle|Vexa AI Assistant|WhatsApp müşterilerine cevap veriliyor|block$' "$work/bus.log"

if [[ -n "${KEEP_SHOT:-}" ]]; then "$probe" shot "$title" "$KEEP_SHOT" >/dev/null; fi
fi

if [[ $part == drop ]]; then
# Outside documents never reach the engine: links to a page on 127.0.0.1 and to a local HTML
# file dropped onto the window, and the page's own attempts to leave (its address set, a frame,
# a new window). The interface keeps working afterwards.
mkdir -p "$work/dropbin" "$work/web"
cp "$shell" "$work/dropbin/riviziv_dizozo"
ln -s "$fake" "$work/dropbin/kvt-backend"
cp -r "$here/drop_page" "$work/dropbin/ui"
cp "$here/foreign_page.html" "$work/web/foreign.html"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$work/web" >"$work/web.out" 2>"$work/web.err" &
pids+=($!)
check "the outside page is served on 127.0.0.1" eventually grep -q 'port [0-9]' "$work/web.out"
port=$(sed -nE 's/.* port ([0-9]+) .*/\1/p' "$work/web.out" | head -n 1)
web_url="http://127.0.0.1:$port/foreign.html"
rm -f "$work/fake/runs"
printf 'send {"ev":"ready","p":{"dataDir":"%s"}}\nserve\n' "$work/data" >"$work/fake/script"
"$work/dropbin/riviziv_dizozo" 2>>"$work/shell.err" &
pids+=($!)
drop_pid=$!
seen_in_engine() { eventually grep -Fq -- "$1" "$work/fake/read.1" 2>/dev/null; }
ticks() { local n; n=$(grep -c '"ch":"tick"' "$work/fake/read.1" 2>/dev/null) || true; echo "${n:-0}"; }
ticking_on() {  # the page's timer still reaches the engine: five more ticks than before
  local from=$1
  for ((end = SECONDS + 30; SECONDS < end; )); do
    (($(ticks) >= from + 5)) && return 0
    sleep 0.1
  done
  return 1
}
check "the interface reaches the engine" seen_in_engine '"ch":"tick"'
check "the window is shown" window_is 1
for url in "file://$work/web/foreign.html" "$web_url"; do
  before=$(ticks)
  said=$("$probe" drop "$title" "$url" || true)
  echo "drop $url: $said"
  check "a drop of $url ends (dropped or refused)" test "$said" = dropped -o "$said" = refused
  check "after the drop of $url the interface still works" ticking_on "$before"
done
echo "$web_url" >"$work/fake/go"
check "the page tried to leave for the outside page" seen_in_engine '"ch":"went"'
before=$(ticks)
check "after its own navigation the interface still works" ticking_on "$before"
check "no outside document reached the engine" bash -c "! grep -Eq '\"ch\":\"(foreign|app:info)\"' '$work/fake/read.1'"
check "the interface was loaded once, in the top frame only" test "$(grep -c '"ch":"loaded"' "$work/fake/read.1")" = 1
check "the outside page was never fetched" bash -c "! grep -q 'GET /foreign.html' '$work/web.err'"
check "the refusals are logged" eventually grep -q 'sayfa dışına gidiş engellendi' "$work/shell.err"
kill "$drop_pid" 2>/dev/null || true
wait "$drop_pid" 2>/dev/null || true
# The built interface cancels a drag outside its drop zones, so the window never takes it.
if [[ -f "$ui_dist/index.html" ]]; then
  mkdir -p "$work/realui"
  cp "$shell" "$work/realui/riviziv_dizozo"
  ln -s "$fake" "$work/realui/kvt-backend"
  cp -r "$ui_dist" "$work/realui/ui"
  rm -f "$work/fake/runs" "$work/fake/read.1"
  "$work/realui/riviziv_dizozo" 2>>"$work/shell.err" &
  pids+=($!)
  real_ui_pid=$!
  check "the built interface reaches the engine" eventually test -s "$work/fake/read.1"
  said=$("$probe" drop "$title" "$web_url" || true)
  check "the built interface refuses a drop outside its drop zones" test "$said" = refused
  kill "$real_ui_pid" 2>/dev/null || true
  wait "$real_ui_pid" 2>/dev/null || true
else
  echo "note: the built interface is absent ($ui_dist): its own refusal of drops is not checked"
fi
fi

if [[ $part == quit ]]; then
# Smoke mode beside a running shell, with an engine that ignores the end of its input: the
# report, then the engine killed after about 3 s.
rm -f "$work/fake/runs"
printf 'send {"ev":"ready","p":{}}\nserve\n' >"$work/fake/script.1"
printf 'hang-on-eof\nsend {"ev":"ready","p":{}}\nserve\n' >"$work/fake/script.2"
"$work/fakebin/riviziv_dizozo" 2>>"$work/shell.err" &
pids+=($!)
running_pid=$!
window_is 1 || true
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
hung=$(cat "$work/fake/pid.2" 2>/dev/null || echo 0)
engine_gone() { local s; s=$(awk '{print $3}' "/proc/$hung/stat" 2>/dev/null || echo gone); [[ $s == gone || $s == Z ]]; }
check "the hanging engine is gone" engine_gone
check "the running shell is untouched by the smoke run" kill -0 "$running_pid"
kill "$running_pid" 2>/dev/null || true
wait "$running_pid" 2>/dev/null || true
fi

if [[ $part == hidden ]]; then
# Started from the login entry ("--hidden") with start_minimized on: ready, still hidden.
rm -f "$work/fake/runs"
printf 'send {"ev":"ready","p":{"system":{"start_minimized":true}}}\nserve\n' >"$work/fake/script"
: >"$work/hidden.err"
"$work/fakebin/riviziv_dizozo" --hidden 2>"$work/hidden.err" &
pids+=($!)
hidden_pid=$!
check "the hidden start sees the engine ready" eventually grep -q 'motor hazır' "$work/hidden.err"
sleep 0.5
# 0 only: "none" (no such window) is a failure too
check "the window stays hidden" test "$("$probe" mapped "$title")" = 0
kill "$hidden_pid" 2>/dev/null || true
wait "$hidden_pid" 2>/dev/null || true
fi

if [[ $part == smoke ]]; then
# Smoke with the real engine beside the shell, then with no engine at all.
if [[ -n "$real" ]]; then
  out=$("$shell" --smoke 2>>"$work/shell.err") && rc=0 || rc=$?
  echo "$out" | grep SMOKE || true
  check "smoke with the engine exits 0" test "$rc" -eq 0
  check "smoke prints the page line" grep -Eq "^SMOKE OK $title sayfa=[0-9]+ms$" <<<"$out"
  check "smoke prints the engine line" grep -Eq '^SMOKE motor=true toplam=[0-9]+ms$' <<<"$out"
fi
cp "$shell" "$work/alone/riviziv_dizozo"
items_before=$(grep -c '^item ' "$work/bus.log" || true)
out=$("$work/alone/riviziv_dizozo" --smoke 2>>"$work/shell.err") && rc=0 || rc=$?
echo "$out" | grep SMOKE || true
check "smoke without an engine exits non-zero" test "$rc" -ne 0
check "smoke without an engine says motor=false" grep -Eq '^SMOKE motor=false toplam=[0-9]+ms$' <<<"$out"
check "smoke mode has no tray icon" test "$(grep -c '^item ' "$work/bus.log" || true)" = "$items_before"

fi

if [[ $part == home ]]; then
# The built interface inside the shell window, against the real engine through the shell
#    transport: the home page of a shop whose first run is done.
# A part that cannot run here says why and exits with the skip code CTest is told about.
if [[ ! -f "$ui_dist/index.html" ]]; then
  echo "SKIP: the built interface is absent ($ui_dist); build it with: cd ui && npm ci && npm run build"
  exit 77
elif [[ -z "$real" ]]; then
  echo "SKIP: no real engine in this build"
  exit 77
else
  seed_first_run '{"onboarded":true,"ui_lang":"en"}'
  # Allowed to write the start-at-login entry, into the temporary configuration folder.
  env -u KVT_NO_AUTOSTART KVT_USER_DATA="$work/realdata" "$shell" 2>>"$work/real.err" &
  pids+=($!)
  real_pid=$!
  check "the real engine's ready shows the window" window_is 1
  home_drawn() {  # the home page's dark navigation column fills the window's left side
    for ((end = SECONDS + 30; SECONDS < end; )); do
      dark=$("$probe" dark "$title" || echo 0)
      ((dark >= 150000)) && return 0
      sleep 0.2
    done
    echo "dark pixels: $dark"
    return 1
  }
  check "the screenshot shows the built interface's home page" home_drawn
  if [[ -n "${KEEP_SHOT:-}" ]]; then "$probe" shot "$title" "$KEEP_SHOT" >/dev/null; fi
  # The engine's defaults: start at login and keep awake.
  entry=$work/cfg/autostart/tr.riviziv.dizozotemsilcisi.desktop
  check "the engine's defaults write the start-at-login entry" grep -qxF "Exec=\"$shell\" --hidden" "$entry"
  check "the engine's defaults hold an idle inhibitor" grep -q '^inhibit idle|' "$work/bus.log"
  kill "$real_pid" 2>/dev/null || true
  wait "$real_pid" 2>/dev/null || true
fi
fi

if [[ $part == pairing ]]; then
# Pairing WhatsApp from the built interface's home page inside the shell window, as a person
# does it: the real engine talks to the fake WhatsApp server; the pointer clicks "Show QR code",
# the simulated phone scans the code read back from a screenshot, the page and the tray then
# show the account as connected.
why=""
[[ -f "$ui_dist/index.html" ]] || why="the built interface is absent ($ui_dist); build it with: scripts/ui-build"
[[ -n "$real" ]] || why="no real engine in this build"
[[ -n "$fake_wa" ]] || why="no fake WhatsApp server in this build"
command -v zbarimg >/dev/null || why="zbarimg (zbar-tools) is missing"
if [[ -n "$why" ]]; then
  echo "SKIP: $why"
  exit 77
fi
shots=${SHOT_DIR:-$work/shots}
mkdir -p "$shots"
rm -f "$shots/wa-pairing-qr.png" "$shots/wa-pairing-connected.png"
seed_first_run '{"onboarded":true,"locale":"en","ui_lang":"en","business":{"name":"Vexa Bakery"}}'
mkfifo "$work/wa.in"
"$fake_wa" --protocol "$work/realdata/wa-protocol.json" --ca "$work/wa-ca.pem" <"$work/wa.in" >"$work/wa.out" 2>"$work/wa.err" &
pids+=($!)
exec 4>"$work/wa.in"
fake_said() {  # fake_said PATTERN: waits up to 30 s for a line of the fake server that matches
  eventually grep -Eq -- "$1" "$work/wa.out" && return 0
  echo "the fake server said: $(cat "$work/wa.out")"
  return 1
}
check "the fake server listens on 127.0.0.1" fake_said '^url wss://127\.0\.0\.1:[0-9]+/ws/chat$'
url=$(sed -n 's/^url //p' "$work/wa.out")
KVT_USER_DATA=$work/realdata KVT_WA_CHAT_URL=$url KVT_WA_CA_FILE=$work/wa-ca.pem "$shell" 2>>"$work/real.err" &
pids+=($!)
pair_pid=$!
check "the real engine's ready shows the window" window_is 1
read_qr() {  # read_qr FILE: prints the QR code text a camera reads in the picture
  zbarimg --raw -q -Sdisable -Sqrcode.enable "$1" 2>/dev/null
}
# The button is the home page's one patch of the accent colour big enough for its label; its
# place comes from the picture, so fonts and layout may change.
button=""
button_found() {
  for ((end = SECONDS + 30; SECONDS < end; )); do
    button=$("$probe" find "$title" 0e7a5f || echo none)
    if [[ $button != none ]]; then
      set -- $button
      (($3 >= 60 && $3 <= 400 && $4 >= 20 && $4 <= 80)) && return 0
    fi
    sleep 0.2
  done
  echo "accent patch: $button"
  return 1
}
check "the home page shows the Show QR code button" button_found
if [[ -n "${KEEP_SHOT:-}" ]]; then "$probe" shot "$title" "$KEEP_SHOT" >/dev/null; fi
qr=""
qr_shown() {  # clicks the button, then waits for the window to show a QR code
  # A click that lands while the page is still busy starting is lost, as it would be for a
  # person: then the button is still there, in its place, and is clicked again.
  local next=0
  [[ $button != none ]] || return 1
  for ((end = SECONDS + 30; SECONDS < end; )); do
    if ((SECONDS >= next)) && [[ $("$probe" find "$title" 0e7a5f || echo none) == "$button" ]]; then
      set -- $button
      "$probe" click "$title" $(($1 + $3 / 2)) $(($2 + $4 / 2)) || return 1
      echo "clicked Show QR code (${SECONDS} s)"
      next=$((SECONDS + 3))
    fi
    # In black and white, as a phone's camera reads it: the code, scaled to its box, has grey
    # edges that made the reader miss about a third of the codes in the raw pixels.
    "$probe" shot "$title" "$work/qr.png" bw >/dev/null || true
    qr=$(read_qr "$work/qr.png" || true)
    if [[ -n "$qr" ]]; then
      "$probe" shot "$title" "$shots/wa-pairing-qr.png" >/dev/null || true
      return 0
    fi
    sleep 0.2
  done
  return 1
}
check "clicking Show QR code shows a QR code in the window" qr_shown
offered() {  # offered QR: the code carries a reference the fake server offered in this pairing
  local ref=${1#*#}
  ref=${ref%%,*}
  # Codes rotate: the one on the screen may be any of the batch.
  [[ "$1" == https://wa.me/settings/linked_devices#* ]] && eventually grep -qxF "offered $ref" "$work/wa.out" && return 0
  echo "the window's code has the reference '$ref'; the fake server offered: $(sed -n 's/^offered //p' "$work/wa.out" | tr '\n' ' ')"
  return 1
}
check "the window's QR code is the fake server's" offered "$qr"
check "the tray shows the wait for the scan" tray_shows "$pair_pid" \
  "$title — 🟡 Waiting for QR scan" "🟡 Waiting for QR scan" "Open window" "Quit completely (agent stops)"
# The green of the "connected" pill, absent until the phone has scanned.
ok_green=e3f6ec
check "nothing shows connected before the scan" test "$("$probe" count "$title" $ok_green)" = 0
printf 'scan %s\n' "$qr" >&4
check "the simulated phone scans it" fake_said '^scan ok$'
check "the tray shows WhatsApp connected" tray_shows "$pair_pid" \
  "$title — 🟢 WhatsApp connected" "🟢 WhatsApp connected" "Open window" "Quit completely (agent stops)"
connected_drawn() {  # no QR code any more, and the green "connected" pill
  for ((end = SECONDS + 30; SECONDS < end; )); do
    "$probe" shot "$title" "$work/connected.png" >/dev/null || true
    if [[ -z "$(read_qr "$work/connected.png" || true)" ]] && (($("$probe" count "$title" $ok_green || echo 0) >= 1000)); then
      cp "$work/connected.png" "$shots/wa-pairing-connected.png"
      return 0
    fi
    sleep 0.2
  done
  return 1
}
check "the window then shows the account connected, without a QR code" connected_drawn
check "the fake server saw the whole pairing" test "$(sed -n 's/^event //p' "$work/wa.out" | tr '\n' ' ')" = \
  "registering offered scanned paired logged-in connected "
# The code (all after "#": the reference and the keys) is in no output, log or data file: the
# shell's and the engine's standard error, whatsapp.log, the databases (the screenshots are
# compressed pictures).
secret=${qr#*#}
leaked() { grep -rlF -- "$secret" "$work" 2>/dev/null; }
no_leak() { [[ -n "$secret" && -z "$(leaked)" ]]; }
check "the QR code reaches no output or log" no_leak
kill "$pair_pid" 2>/dev/null || true
wait "$pair_pid" 2>/dev/null || true
exec 4>&-
fi

if [[ $part == nostart ]]; then
# The real engine cannot open its data folder (a file stands in its place): the shell shows its
# window by itself, with the engine's reason on the page, instead of staying hidden while it
# tries again and again.
why=""
[[ -f "$ui_dist/index.html" ]] || why="the built interface is absent ($ui_dist); build it with: scripts/ui-build"
[[ -n "$real" ]] || why="no real engine in this build"
if [[ -n "$why" ]]; then
  echo "SKIP: $why"
  exit 77
fi
shots=${SHOT_DIR:-$work/shots}
mkdir -p "$shots"
echo "not a folder" >"$work/notafolder"
started=$SECONDS
KVT_USER_DATA=$work/notafolder "$shell" 2>"$work/nostart.err" &
pids+=($!)
nostart_pid=$!
shown_soon() {  # the window is on the screen within 15 s of the start, by itself
  while ((SECONDS - started <= 15)); do
    [[ "$("$probe" mapped "$title")" == 1 ]] && return 0
    sleep 0.05
  done
  return 1
}
check "a shell whose engine cannot start shows its window within 15 s" shown_soon
check "the engine said why" eventually grep -q 'motor açılamadı: .*Not a directory' "$work/nostart.err"
failure_drawn() {  # the page's failure box (its red background) is drawn in the window
  local n=0
  for ((end = SECONDS + 30; SECONDS < end; )); do
    n=$("$probe" count "$title" fdecea || echo 0)
    ((n >= 3000)) && return 0
    sleep 0.2
  done
  echo "failure box pixels: $n"
  return 1
}
check "the window shows the engine's failure" failure_drawn
"$probe" shot "$title" "$shots/engine-cannot-start.png" >/dev/null || true
check "the shell keeps trying" kill -0 "$nostart_pid"
kill "$nostart_pid" 2>/dev/null || true
wait "$nostart_pid" 2>/dev/null || true
fi

{ grep -v '^dbus-daemon' "$work/shell.err" 2>/dev/null || true; } | grep '\[kabuk\]' | sort | uniq -c || true
echo "$passed passed, $failed failed"
((failed == 0))
