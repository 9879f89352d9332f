#!/usr/bin/env bash
# Installs what is missing (Debian 12, apt-get as root), builds the two
# programs with the release preset and runs them against each other on
# loopback: the server writes its certificate into a temporary directory,
# the client trusts only that file and sends for a few seconds. Prints the
# client's lines and the server's lines, then stops the server.
#
#   bash scripts/run.sh [seconds [scheduler]]
#
# seconds: how long the client sends (default PLEXORA_RUN_SECONDS, or 3);
# scheduler: roundrobin (default), minrtt or lowlatency.
set -uo pipefail
cd "$(dirname "$0")/.."

SEND_SECONDS="${1:-${PLEXORA_RUN_SECONDS:-3}}"
SCHEDULER="${2:-roundrobin}"
JOBS="${PLEXORA_JOBS:-$(nproc)}"
SERVER=build/release/src/server/server
CLIENT=build/release/src/client/client

die() { echo "FAILED: $*" >&2; exit 1; }

case "$SEND_SECONDS" in
  '' | *[!0-9]*) die "the sending time must be a whole number of seconds, not '$SEND_SECONDS'" ;;
esac

bash scripts/install-deps.sh || die "installing packages"
cmake --preset release >/dev/null || die "configure release"
cmake --build build/release -j "$JOBS" --target server client || die "build release"

work=$(mktemp -d "${TMPDIR:-/tmp}/plexora-run.XXXXXX") || die "making a temporary directory"
server_pid=""

# Stops the server: SIGTERM, then SIGKILL when it is still there after 5 s.
stop_server() {
  [ -n "$server_pid" ] || return 0
  kill -TERM "$server_pid" 2>/dev/null
  for _ in $(seq 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server_pid" 2>/dev/null
  wait "$server_pid" 2>/dev/null
  server_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT

echo "== server: $SERVER -certfile $work/cert.pem"
"$SERVER" -certfile "$work/cert.pem" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q '^Server listening on' "$work/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^Server listening on' "$work/server.out"; then
  cat "$work/server.err" >&2
  die "the server did not start (is UDP port 4242 in use?)"
fi

echo "== client: $CLIENT -cafile $work/cert.pem -duration $SEND_SECONDS -scheduler $SCHEDULER"
timeout --kill-after=5 $((SEND_SECONDS + 30)) \
  "$CLIENT" -cafile "$work/cert.pem" -duration "$SEND_SECONDS" -scheduler "$SCHEDULER"
client_rc=$?
# The server's line about the client may still be on its way.
sleep 0.5
stop_server

echo "== server output:"
cat "$work/server.out"
if [ -s "$work/server.err" ]; then
  echo "== server log:"
  cat "$work/server.err"
fi
[ "$client_rc" -eq 0 ] || die "the client ended with status $client_rc"
echo "== done"
