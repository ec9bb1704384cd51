#!/usr/bin/env bash
# The program moved out of its build folder: vexa-orrin and its extension of WebKit's page process
# (the folder web-process beside it, as the build lays them out) copied elsewhere and started there,
# in a mount namespace of its own in which the build folder is an empty one, so that nothing of the
# build is where it was built. Run as root, under xvfb-run with a 1920x1080 screen.
#
# 1. With its extension beside it, the copy passes window_smoke.sh: it opens its window and draws
#    the start page.
# 2. Without it, the start ends at once with status 1 and one line that names the file it looked
#    for; the data folder is not touched.
#
#   moved_build.sh <build folder> <vexa-orrin> <web-process module> <x11_window_tool> <window_smoke.sh>
set -euo pipefail

build=$1 program=$2 module=$3 tool=$4 smoke=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "moved build test: $*" >&2
  exit 1
}

moved=$work/moved
mkdir -p "$moved/web-process"
cp "$program" "$moved/"
cp "$module" "$moved/web-process/"
cp "$tool" "$work/x11_window_tool"

# Runs its arguments with the build folder hidden behind an empty one.
hidden_build() {
  unshare --mount --propagation private -- \
    sh -c 'mount -t tmpfs -o size=1m,mode=0755 vexa-hidden-build "$1" && shift && exec "$@"' sh "$build" "$@"
}
hidden_build test ! -e "$program" || fail "the build folder is still in sight"

hidden_build "$smoke" "$moved/vexa-orrin" "$work/x11_window_tool" "$work/moved.png" ||
  fail "the moved program did not pass the smoke test"

rm "$moved/web-process/$(basename "$module")"
status=0
hidden_build env XDG_DATA_HOME="$work/data" HOME="$work/home" timeout 120 "$moved/vexa-orrin" >"$work/missing.log" 2>&1 ||
  status=$?
expected="error while running Vexa Orrin: the page process extension is missing: $moved/web-process/$(basename "$module")"
if [ "$status" -ne 1 ] || [ "$(cat "$work/missing.log")" != "$expected" ]; then
  cat "$work/missing.log" >&2
  fail "without its extension the program ended with status $status and did not say only: $expected"
fi
[ ! -e "$work/data" ] || fail "without its extension the program still made its data folder"
echo "moved build test: passed"
