#!/usr/bin/env bash
# The program as `cmake --install` puts it on a Linux desktop, installed from a build folder into a
# DESTDIR: the desktop entry passes desktop-file-validate and names the program, its icon and the
# window's class; the bundle icons stand in the hicolor theme at their sizes; the program that the
# entry starts (a link in bin/ to the program with its extension beside it) passes
# window_smoke.sh, its window of the entry's class. Run under xvfb-run with a 1920x1080 screen.
#
#   installed.sh <build folder> <x11_window_tool> <window_smoke.sh> <screenshot.png>
set -euo pipefail

build=$1 tool=$2 smoke=$3 screenshot=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "installed program test: $*" >&2
  exit 1
}

root=$work/root
DESTDIR=$root cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "the install failed"; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ -n "$prefix" ] || fail "the build folder names no install prefix"

entry=$root$prefix/share/applications/app.vexa.orrin.desktop
[ -f "$entry" ] || fail "no desktop entry at $entry"
complaints=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate refused the entry: $complaints"
[ -z "$complaints" ] || fail "desktop-file-validate has something to say about the entry: $complaints"
key() { sed -n "s/^$1=//p" "$entry"; }
[ "$(key Name)" = "Vexa Orrin" ] || fail "the entry's Name is \"$(key Name)\""
[ "$(key Icon)" = app.vexa.orrin ] || fail "the entry's Icon is \"$(key Icon)\""
[ "$(key Exec)" = "$prefix/bin/vexa-orrin" ] || fail "the entry's Exec is \"$(key Exec)\", not $prefix/bin/vexa-orrin"
window_class=$(key StartupWMClass)
[ -n "$window_class" ] || fail "the entry has no StartupWMClass"

for size in 32x32 128x128 128x128@2; do
  icon=$root$prefix/share/icons/hicolor/$size/apps/app.vexa.orrin.png
  [ -f "$icon" ] || fail "no icon at $icon"
  pixels=${size%@2}
  [ "$size" = "$pixels" ] || pixels="$((${pixels%x*} * 2))x$((${pixels#*x} * 2))"
  [ "$(identify -format '%wx%h' "$icon")" = "$pixels" ] || fail "the icon $icon is not $pixels"
done

program=$root$(key Exec)
[ -L "$program" ] || fail "$program is no link to the program"
target=$(readlink -f "$program")
[ -x "$target" ] && [ -f "$(dirname "$target")/web-process/vexa-orrin-web-process.so" ] ||
  fail "the program ($target) has no extension beside it"

WINDOW_CLASS=$window_class "$smoke" "$program" "$tool" "$screenshot" || fail "the installed program did not pass the smoke test"
echo "installed program test: passed"
