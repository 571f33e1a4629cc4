#!/bin/sh
# One TCP connection's receive, on a drive of its own, so that two
# connections can never put their rows into one spool file.
# Usage: quarn-connection.sh PEER [quarn receive options ...]
# QUARN_CONNECTIONS: where the drives go (default ~/.local/state/quarn/connections);
# QUARN: the quarn executable (default: quarn on PATH).
set -eu
if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "quarn-connection.sh: usage: quarn-connection.sh PEER [OPTIONS ...]" >&2
  exit 2
fi
peer=$1
shift
connections=${QUARN_CONNECTIONS:-${HOME:?}/.local/state/quarn/connections}
mkdir -p "$connections"
drive=$(mktemp -d "$connections/$(printf '%s' "$peer" | tr -c 'A-Za-z0-9_-' _)-XXXXXX")
exec "${QUARN:-quarn}" receive --drive "$drive" --peer "$peer" "$@"
