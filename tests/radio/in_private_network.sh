#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command in a network namespace of its own with only loopback up:
# Dire Wolf binds its AGW, KISS and audio sockets on every address, and here
# it can take fixed ports without meeting anyone else's.
#   in_private_network.sh COMMAND [ARGS...]
# Without direwolf or a namespace it skips (exit 77), unless CI demands them
# (QUARN_REQUIRE_DIREWOLF=1, which .ci/run sets, or CI=true).
set -eu
skip() {
  if [ "${QUARN_REQUIRE_DIREWOLF:-0}" = 1 ] || [ "${CI:-}" = true ]; then
    echo "radio tests: $1, and CI demands them" >&2
    exit 1
  fi
  echo "radio tests skipped: $1 (scripts/setup.sh installs direwolf; CI demands it)" >&2
  exit 77
}
command -v direwolf > /dev/null || skip "direwolf is not installed"
command -v python3 > /dev/null || skip "python3 is not installed"
unshare -rn true 2> /dev/null || skip "no private network namespace (unshare -rn) here"
exec unshare -rn sh -c 'ip link set lo up && exec "$@"' in_private_network "$@"
