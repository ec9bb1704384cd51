#!/usr/bin/env bash
# Starts the program under test as WebKit's WebDriver service asks (the service names this script
# as the binary and passes the arguments below):
#
#   launch-program.sh PROGRAM [--trust-bundle FILE] -- PROGRAM_ARGUMENTS...
#
# With --trust-bundle, the program runs in a private mount namespace in which FILE, a copy of the
# system trust store with the tests' CA added, stands at the system trust store's place: the
# program trusts the tests' CA as a system CA, and nothing of the program is changed for it. The
# script execs the program in its own process, so the service's child is the program itself.
set -euo pipefail

program=$1
shift
bundle=
if [[ ${1:-} == --trust-bundle ]]; then
  bundle=$2
  shift 2
fi
[[ ${1:-} == -- ]] && shift

if [[ -z $bundle ]]; then
  exec "$program" "$@"
fi

readonly store=/etc/ssl/certs/ca-certificates.crt
# As root the mount namespace alone; otherwise within a user namespace of its own.
namespace=(--mount --propagation private)
if [[ $(id -u) -ne 0 ]]; then namespace+=(--map-root-user); fi
exec unshare "${namespace[@]}" -- bash -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' launch "$bundle" "$store" "$program" "$@"
