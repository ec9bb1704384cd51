#!/usr/bin/env bash
# The front end's Node.js on a machine that has none: with every `node` hidden from PATH,
# `scripts/select_node --install` (the step by which scripts/setup gets its Node.js) installs the
# pinned Node.js and npm, each later call finds that same one, a suitable system node is still
# chosen over it, and a configure and front-end build of this tree run with it.
#
#   node_fallback_test.sh <source folder> <work folder>
#
# The work folder is emptied first; it gets the pinned install (fetched through npm's cache) and a
# build folder that builds only the front end. ui/node_modules is used as it is, never written.
set -euo pipefail

src=$(cd "$1" && pwd)
work=$2
select="$src/scripts/select_node"
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

# shellcheck source=scripts/select_node disable=SC1091
source "$select" # defines the rule's functions and the pinned versions, runs nothing

# The version rule: the ranges that the front end's packages declare, and nothing around them.
while read -r version expected; do
  if node_version_supported "$version"; then got=yes; else got=no; fi
  if [ "$got" = "$expected" ]; then pass "version $version supported: $got"; else fail "version $version supported: $got, expected $expected"; fi
done <<'EOF'
v18.19.0 no
v20.19.6 no
v20.20.2 no
v22.12.0 no
v22.22.1 no
v22.22.2 yes
v22.23.0 yes
v23.11.1 no
v24.14.9 no
v24.15.0 yes
v24.24.0 yes
v25.9.0 no
v26.0.0 yes
v27.1.0 yes
24.24.0 yes
v24.24 no
v24.24.0-pre no
x24.24.0 no
EOF

# The rule against the lock file: every version around each bound that a locked package names
# (and each major's first release) is tried, and each that the rule accepts must satisfy the
# "engines" range of every package of ui/package-lock.json. A lock file that moves on to a package
# that wants a newer Node.js fails here until the rule follows.
engines="$src/tests/toolchain/locked_engines.mjs"
lock="$src/ui/package-lock.json"
accepted=()
while read -r version; do
  if node_version_supported "$version"; then accepted+=("$version"); fi
done < <(node "$engines" candidates "$lock")
if node_version_supported "$pinned_node"; then pass "the rule accepts the pinned Node.js $pinned_node"; else fail "the rule rejects the pinned Node.js $pinned_node"; fi
if [ ${#accepted[@]} -eq 0 ]; then
  fail "the rule accepts none of the candidate versions (or they could not be listed)"
elif out=$(node "$engines" check "$lock" "${accepted[@]}" 2>&1); then
  pass "each of the ${#accepted[@]} candidate versions that the rule accepts satisfies every locked package"
else
  fail "the rule accepts versions that locked packages refuse:
$out"
fi

rm -rf "$work"
mkdir -p "$work/bin"

# A PATH like this one without node: every program of every PATH folder is linked into bin/
# (the first of each name wins, as on PATH), except Node.js's own programs. The npm left in it runs
# the system's npm on the system's node named by path, as Debian's npm runs on its own old Node.js:
# an npm to fetch packages with, and no node that the rule may pick.
system_node=$(command -v node) || { echo "node_fallback_test: the system has no node to hide" >&2; exit 1; }
system_npm=$(readlink -f "$(command -v npm)") || { echo "node_fallback_test: the system has no npm" >&2; exit 1; }
declare -A linked
programs=()
IFS=: read -r -a folders <<<"$PATH"
for folder in "${folders[@]}"; do
  [ -d "$folder" ] || continue
  for program in "$folder"/*; do
    name=${program##*/}
    case "$name" in node | nodejs | npm | npx | corepack) continue ;; esac
    if [ ! -x "$program" ] || [ -n "${linked[$name]-}" ]; then continue; fi
    linked[$name]=1
    programs+=("$program")
  done
done
ln -s -t "$work/bin" -- "${programs[@]}"
printf '#!/bin/sh\nexec %q %q "$@"\n' "$system_node" "$system_npm" >"$work/bin/npm"
chmod +x "$work/bin/npm"
hidden="$work/bin"
if PATH=$hidden command -v node >/dev/null; then fail "the hidden PATH still has a node"; fi

export VEXA_NODE_TOOLCHAIN="$work/toolchain"
expected="$VEXA_NODE_TOOLCHAIN/node-$pinned_node/node_modules/.bin/node"

# Nothing suitable and nothing installed: the lookup alone fails and says what to run.
if out=$(PATH=$hidden "$select" 2>"$work/lookup.err"); then
  fail "the lookup found '$out' with no node on PATH and nothing installed"
elif grep -q 'run scripts/setup' "$work/lookup.err"; then
  pass "the lookup with nothing installed fails: $(cat "$work/lookup.err")"
else
  fail "the lookup failed without naming scripts/setup: $(cat "$work/lookup.err")"
fi

# The install of scripts/setup.
started=$SECONDS
if ! chosen=$(PATH=$hidden "$select" --install 2>"$work/install.err"); then
  cat "$work/install.err" >&2
  fail "select_node --install failed"
  exit 1
fi
echo "the install took $((SECONDS - started)) s"
if [ "$chosen" = "$expected" ]; then pass "--install chose $chosen"; else fail "--install chose '$chosen', expected $expected"; fi
version=$("$chosen" --version)
if [ "$version" = "v$pinned_node" ]; then pass "the installed node is $version"; else fail "the installed node is $version, expected v$pinned_node"; fi
npm_version=$(PATH="$(dirname "$chosen"):$hidden" npm --version)
if [ "$npm_version" = "$pinned_npm" ]; then pass "the npm beside it is $npm_version"; else fail "the npm beside it is $npm_version, expected $pinned_npm"; fi
case "$(readlink -f "$chosen")" in
  "$VEXA_NODE_TOOLCHAIN"/*) pass "the node is inside the toolchain folder" ;;
  *) fail "the node $(readlink -f "$chosen") is outside $VEXA_NODE_TOOLCHAIN" ;;
esac

# The front end's packages under the pinned Node.js and its npm, from a copy of the manifest and
# the lock file (no scripts run: the engines check is what matters here). npm warns EBADENGINE for
# each locked package that does not support this Node.js.
mkdir -p "$work/ui-ci"
cp "$src/ui/package.json" "$src/ui/package-lock.json" "$work/ui-ci/"
if (cd "$work/ui-ci" && PATH="$(dirname "$chosen"):$hidden" npm ci --ignore-scripts --no-audit --no-fund >"$work/npm-ci.log" 2>&1); then
  if grep -q EBADENGINE "$work/npm-ci.log"; then
    fail "npm ci under Node.js $version warns EBADENGINE:
$(grep -A3 EBADENGINE "$work/npm-ci.log")"
  else
    pass "npm ci under Node.js $version and npm $npm_version warns no EBADENGINE"
  fi
else
  tail -30 "$work/npm-ci.log" >&2
  fail "npm ci under Node.js $version failed"
fi
rm -rf "$work/ui-ci"

# Every later call, with or without --install, finds the same node and installs nothing.
for flag in "" --install; do
  call="select_node${flag:+ $flag}"
  again=$(PATH=$hidden "$select" ${flag:+"$flag"} 2>"$work/again.err") || fail "$call failed the second time"
  if [ "$again" = "$chosen" ] && [ ! -s "$work/again.err" ]; then
    pass "$call again: $again"
  else
    fail "$call again chose '$again' and said: $(cat "$work/again.err")"
  fi
done

# With the system's node back on PATH, the system's own is used as it is when it is suitable.
if node_version_supported "$("$system_node" --version)"; then want=$system_node; else want=$chosen; fi
got=$("$select")
if [ "$got" = "$want" ]; then pass "with the system's node $("$system_node" --version) on PATH: $got"; else fail "with the system's node on PATH: '$got', expected $want"; fi

# The configure and the front-end build with the hidden PATH: CMake asks the same script, and the
# front end builds with the pinned node, as nothing else named node is on PATH.
started=$SECONDS
if PATH=$hidden cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVEXA_SANITIZE=OFF -DVEXA_BUILD_WINDOW=OFF -DVEXA_BUILD_TESTS=OFF -DVEXA_BUILD_BENCH=OFF >"$work/configure.log" 2>&1; then
  if grep -qxF -- "-- Node.js for the front end: $chosen" "$work/configure.log"; then
    pass "the configure chose $chosen"
  else
    fail "the configure did not choose $chosen: $(grep 'Node.js' "$work/configure.log" || true)"
  fi
  if PATH=$hidden cmake --build "$work/build" --target shell/assets/embedded_assets.cpp >"$work/build.log" 2>&1; then
    if grep -qF "$chosen" "$work/build/build.ninja" && grep -q '"/index.html"' "$work/build/shell/assets/embedded_assets.cpp"; then
      pass "the front end was built and embedded by $chosen ($((SECONDS - started)) s)"
    else
      fail "the build did not use $chosen or embedded no /index.html"
    fi
  else
    tail -40 "$work/build.log" >&2
    fail "the front-end build failed"
  fi
else
  tail -40 "$work/configure.log" >&2
  fail "the configure failed"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed" >&2
  exit 1
fi
echo "all checks passed"
