# Shell functions that the window tests' scripts share (sourced, not run).

# Waits (at most about three minutes, polling) until the command succeeds. Nothing here is timed: the
# bound only keeps a broken program from hanging the test.
wait_until() {
  for _ in $(seq 1 720); do
    if "$@"; then return 0; fi
    sleep 0.25
  done
  return 1
}

# Removes the folder $1. WebKit's helper processes end a moment after the program and may still
# write their caches into it meanwhile.
remove_when_released() {
  for _ in $(seq 1 40); do
    rm -rf "$1" 2>/dev/null && return 0
    sleep 0.25
  done
  rm -rf "$1"
}
