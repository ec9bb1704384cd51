#!/usr/bin/env bash
# Smoke test of the real program under a virtual display (run it under xvfb-run with a
# 1920x1080 screen): checks that a failing setup step ends the start; then starts vexa-orrin on a
# fresh data folder, waits until the start page has rendered, checks the window's title, size
# and position, keeps a screenshot, checks that the window cannot be made smaller than its
# minimum, closes it and checks that the program exits.
#
# With <seconds open>, the window is left open that long once the start page has rendered, as a
# user leaves it while reading or thinking, and the program must run all that time; the size
# checks and the close follow as without it.
#
# With WINDOW_CLASS in the environment, the window's class (WM_CLASS) must be that too.
#
#   window_smoke.sh <vexa-orrin> <x11_window_tool> <screenshot.png> [<seconds open>]
set -euo pipefail

# shellcheck source=polling.sh
source "$(dirname "${BASH_SOURCE[0]}")/polling.sh"

program=$1 tool=$2 screenshot=$3 seconds_open=${4:-0}
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
  remove_when_released "$work"
}
trap cleanup EXIT

fail() {
  echo "window smoke test: $*" >&2
  echo "--- program output ---" >&2
  cat "$work/out.log" >&2 || true
  exit 1
}


# A setup step that fails (where the data folder should be, there is a file) ends the start with
# its message and a failure status; no window stays.
touch "$work/not-a-folder"
status=0
XDG_DATA_HOME=$work/not-a-folder HOME=$work/home timeout 120 "$program" >"$work/failed.log" 2>&1 || status=$?
[ "$status" -eq 1 ] || { cat "$work/failed.log" >&2; fail "a failing setup ended with status $status, not 1"; }
grep -q '^Failed to setup app: error encountered during setup hook: ' "$work/failed.log" ||
  { cat "$work/failed.log" >&2; fail "a failing setup did not say so"; }

XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache HOME=$work/home "$program" >"$work/out.log" 2>&1 &
pid=$!

# The program's toplevel: the mapped window titled "Vexa Orrin" (GTK's hidden leader window
# carries the title too).
window=
find_window() {
  kill -0 "$pid" 2>/dev/null || fail "the program ended before its window appeared"
  local id
  for id in $(xwininfo -root -tree | awk '/"Vexa Orrin": \("vexa-orrin"/ { print $1 }'); do
    if xwininfo -id "$id" | grep -q 'Map State: IsViewable'; then window=$id; return 0; fi
  done
  return 1
}
wait_until find_window || fail "no window appeared"

info=$(xwininfo -id "$window")
geometry() { awk -v key="$1" -F: '$1 ~ key { gsub(/ /, "", $2); print $2 }' <<<"$info"; }
[ "$(geometry 'Width')" = 1440 ] && [ "$(geometry 'Height')" = 900 ] ||
  fail "the window is $(geometry 'Width')x$(geometry 'Height'), not 1440x900"
# Centred on the 1920x1080 screen.
[ "$(geometry 'Absolute upper-left X')" = 240 ] && [ "$(geometry 'Absolute upper-left Y')" = 90 ] ||
  fail "the window is at $(geometry 'Absolute upper-left X'),$(geometry 'Absolute upper-left Y'), not centred"
xprop -id "$window" _NET_WM_NAME | grep -q '= "Vexa Orrin"$' || fail "the window's title is not \"Vexa Orrin\""
# With WINDOW_CLASS set (the StartupWMClass of a desktop entry, say): the window's class is that.
if [ -n "${WINDOW_CLASS:-}" ]; then
  xprop -id "$window" WM_CLASS | grep -q ", \"$WINDOW_CLASS\"\$" ||
    fail "the window's class is not \"$WINDOW_CLASS\": $(xprop -id "$window" WM_CLASS)"
fi

# The start page has rendered when the logo's blue fills a good part of its 64x64 place: it shows
# only once the front end's scripts have run and the page has fetched /logo.png. A blank page
# or an error page has none of it.
rendered() {
  import -window "$window" "$work/shot.png" 2>/dev/null || return 1
  local blue
  blue=$(convert "$work/shot.png" -alpha off -fuzz 6% -fill black +opaque '#2352d6' -fill white -opaque '#2352d6' \
    -format '%[fx:round(mean*w*h)]' info:)
  [ "$blue" -ge 1500 ]
}
wait_until rendered || { cp "$work/shot.png" "$screenshot" 2>/dev/null || true; fail "the start page did not render"; }
cp "$work/shot.png" "$screenshot"

for second in $(seq 1 "$seconds_open"); do
  sleep 1
  kill -0 "$pid" 2>/dev/null || fail "the program ended by itself ${second} s after its start page had rendered"
done
if [ "$seconds_open" -gt 0 ]; then
  # Still drawing, not only still there.
  rendered || fail "the start page is no longer drawn after ${seconds_open} s"
fi

# Smaller than the minimum: the window keeps at least 1100x700.
"$tool" resize "$window" 800 500
min_size_kept() {
  local now w h
  now=$(xwininfo -id "$window")
  w=$(awk -F: '/Width/ { gsub(/ /, "", $2); print $2 }' <<<"$now")
  h=$(awk -F: '/Height/ { gsub(/ /, "", $2); print $2 }' <<<"$now")
  [ "$w" -ge 1100 ] && [ "$h" -ge 700 ] && [ "$w" -lt 1440 ]
}
wait_until min_size_kept || fail "the window was made smaller than 1100x700 (or not resized at all)"

"$tool" close "$window"
ended() { ! kill -0 "$pid" 2>/dev/null; }
wait_until ended || fail "the program did not exit after its window was closed"
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "the program exited with status $status"
echo "window smoke test: passed (screenshot $screenshot)"
