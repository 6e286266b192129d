#!/usr/bin/env bash
# A live demonstration: starts the server on a free loopback port, runs the
# client once with the keyword and once without, shows what both programs
# printed, and stops the server by its pid.
set -euo pipefail

bin=${1:-build/release/socket}
log=$(mktemp)
server_pid=
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -f "$log"
}
trap cleanup EXIT

listening() {  # listening PORT: true when a socket listens on PORT
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 } END { exit !found }' /proc/net/tcp
}

# Try ports until one is free; a port taken by someone else ends the server
# at once with "bind".
for attempt in $(seq 1 20); do
  port=$((20000 + RANDOM % 20000))
  listening "$port" && continue
  "$bin/server" "$port" >"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 1 100); do
    listening "$port" && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$server_pid" 2>/dev/null && listening "$port" && break
  wait "$server_pid" 2>/dev/null || true
  server_pid=
done
[[ -n "$server_pid" ]] || { echo "demo: could not start the server" >&2; exit 1; }

echo "== server listening on port $port (pid $server_pid)"
for message in "hello, server" "good day"; do
  echo
  echo "\$ client 127.0.0.1 $port '$message'"
  status=0
  "$bin/client" 127.0.0.1 "$port" "$message" || status=$?
  echo "(exit status $status)"
done

kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=
echo
echo "== the server's output:"
cat "$log"
