#!/usr/bin/env bash
# Runs a command on a virtual display of its own. The X server picks a free display number
# itself (-displayfd): xvfb-run -a guesses one from the lock files, and two test runs on one
# machine starting their displays together took the same one, each test then drawing into the
# other's screen.
# -noreset: the server otherwise resets whenever its last client leaves, and a client connecting
# during the reset is refused ("cannot open display"); a test polling the screen with short-lived
# clients while the program under test starts made that happen under load.
#   xvfb.sh [-s "<server arguments>"] command...
set -u
server=(-screen 0 1280x1024x24)
if [[ "${1:-}" == -s ]]; then
  read -ra server <<<"$2"
  shift 2
fi
dir=$(mktemp -d)
xvfb=
end() {
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap end EXIT
trap 'exit 143' TERM INT
mkfifo "$dir/display"
Xvfb -displayfd 3 -nolisten tcp -noreset "${server[@]}" 3>"$dir/display" >"$dir/log" 2>&1 &
xvfb=$!
num=
read -r -t 30 num <"$dir/display"
if [[ ! "$num" =~ ^[0-9]+$ ]]; then
  echo "xvfb.sh: the virtual display did not start within 30 s:" >&2
  cat "$dir/log" >&2
  exit 1
fi
export DISPLAY=:$num
unset XAUTHORITY
"$@"
