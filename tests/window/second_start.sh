#!/usr/bin/env bash
# A second start of the real program on the data folder that a running copy holds, as from the
# desktop's menu (nothing reads its standard error). Run under xvfb-run with a 1920x1080 screen.
#
# 1. The running copy's window is covered by another window ("covered": on a display without a
#    window manager; "managed": under openbox, a window manager that follows the EWMH), or
#    minimised ("minimised", under openbox).
# 2. The second copy says "Vexa Orrin is already running with this data folder" in a dialog of its
#    own (and on standard error, as before), and the running copy's window comes to the front,
#    with the dialog over it.
# 3. The dialog's Close button closes it; the second copy then ends with status 1, having
#    changed nothing; the running copy goes on.
#
#   second_start.sh <vexa-orrin> <x11_window_tool> <screenshot of the dialog.png> covered|managed|minimised
set -euo pipefail

# shellcheck source=polling.sh
source "$(dirname "${BASH_SOURCE[0]}")/polling.sh"

program=$1 tool=$2 screenshot=$3 case=$4
work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  remove_when_released "$work"
}
trap cleanup EXIT

fail() {
  echo "second start test: $*" >&2
  for log in "$work"/*.log; do
    echo "--- $(basename "$log") ---" >&2
    cat "$log" >&2 || true
  done
  exit 1
}

if [ "$case" != covered ]; then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=("$!")
  managing() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
  wait_until managing || fail "openbox did not start"
fi

environment=(env XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" HOME="$work/home")

# The mapped top-level window of the program's class whose process is $1 (GTK's hidden leader
# window carries the class too, but is never mapped); within its frame, under a window manager.
window_of() {
  local id
  for id in $(xwininfo -root -tree | awk '/: \("vexa-orrin" / { print $1 }'); do
    xprop -id "$id" _NET_WM_PID | grep -q "= $1\$" || continue
    xwininfo -id "$id" | grep -q 'Map State: IsViewable' || continue
    echo "$id"
    return 0
  done
  return 1
}

# Starts a copy of the program as $1 ("first", "second"): its process id in $started.
start_copy() {
  "${environment[@]}" "$program" >"$work/$1.log" 2>&1 &
  started=$!
  pids+=("$started")
}

# Waits for the window of process $1, named $2 in a failure: its id in $shown.
wait_for_window() {
  shown=
  found() {
    kill -0 "$1" 2>/dev/null || fail "the $2 ended before its window appeared"
    shown=$(window_of "$1")
  }
  wait_until found "$@" || fail "the $2 showed no window"
}

start_copy first
first=$started
wait_for_window "$first" "first copy"
first_window=$shown

# The first copy's window is centred at 1440x900: a point of it beside the middle, where a dialog
# in the middle of the screen does not lie.
point=(400 200)
same_window() { [ "$(printf '0x%x' "$1")" = "$(printf '0x%x' "$2")" ]; }
top_of_first() { same_window "$("$tool" topmost "${point[@]}")" "$first_window"; }
if [ "$case" = minimised ]; then
  "$tool" minimise "$first_window"
  hidden() { xwininfo -id "$first_window" | grep -q 'Map State: IsUnMapped'; }
  wait_until hidden || fail "the first copy's window could not be minimised"
else
  "$tool" cover 0 0 1920 1080 >"$work/cover.id" 2>"$work/cover.log" &
  pids+=("$!")
  covered() { [ -s "$work/cover.id" ] && same_window "$("$tool" topmost "${point[@]}")" "$(cat "$work/cover.id")"; }
  wait_until covered || fail "the first copy's window could not be covered"
fi
! top_of_first || fail "the first copy's window is still in front"

start_copy second
second=$started
wait_for_window "$second" "second copy"
dialog=$shown
xprop -id "$dialog" _NET_WM_WINDOW_TYPE | grep -q '_NET_WM_WINDOW_TYPE_DIALOG' || fail "the second copy's window is no dialog"
xprop -id "$dialog" _NET_WM_NAME | grep -q '= "Vexa Orrin"$' || fail "the dialog's title is not \"Vexa Orrin\""
grep -qx 'Failed to setup app: error encountered during setup hook: Vexa Orrin is already running with this data folder' \
  "$work/second.log" || fail "the second copy did not say on standard error why it ends"
wait_until top_of_first || fail "the first copy's window did not come to the front"
# The dialog stands over it, in the middle of the screen.
middle() {
  xwininfo -id "$dialog" |
    awk -F: '/Absolute upper-left X/ { x = $2 } /Absolute upper-left Y/ { y = $2 } /Width/ { w = $2 } /Height/ { h = $2 }
             END { print int(x + w / 2), int(y + h / 2) }'
}
dialog_in_front() { same_window "$("$tool" topmost $(middle))" "$dialog"; }
wait_until dialog_in_front || fail "the dialog is not in front"

# The dialog draws its text: dark pixels over a good part of it (a blank dialog has next to none).
drawn() {
  import -window "$dialog" "$work/dialog.png" 2>/dev/null || return 1
  local dark
  dark=$(convert "$work/dialog.png" -alpha off -colorspace gray -threshold 50% -negate -format '%[fx:round(mean*w*h)]' info:)
  [ "$dark" -ge 400 ]
}
wait_until drawn || fail "the dialog shows no text"
cp "$work/dialog.png" "$screenshot"

# Its Close button spans the bottom of the dialog.
size=$(xwininfo -id "$dialog" | awk -F: '/Width/ { w = $2 } /Height/ { h = $2 } END { gsub(/ /, "", w); gsub(/ /, "", h); print w, h }')
read -r width height <<<"$size"
"$tool" click "$dialog" $((width / 2)) $((height - 12))
ended() { ! kill -0 "$second" 2>/dev/null; }
wait_until ended || fail "the dialog's Close button did not end the second copy"
status=0
wait "$second" || status=$?
[ "$status" -eq 1 ] || fail "the second copy ended with status $status, not 1"

kill -0 "$first" 2>/dev/null || fail "the first copy ended"
xwininfo -id "$first_window" | grep -q 'Map State: IsViewable' || fail "the first copy's window is gone"
"$tool" close "$first_window"
first_ended() { ! kill -0 "$first" 2>/dev/null; }
wait_until first_ended || fail "the first copy did not end when its window was closed"
status=0
wait "$first" || status=$?
[ "$status" -eq 0 ] || fail "the first copy ended with status $status"
echo "second start test: passed (screenshot $screenshot)"
