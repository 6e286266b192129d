#!/usr/bin/env bash
# A live demonstration: starts the server on a free loopback port, runs the
# client once with the keyword and once without, shows what both programs
# printed, and stops the server by its pid.
set -euo pipefail
source "$(dirname "$0")/lib.sh"

bin=${1:-build/release/socket}
log=$(mktemp)
trap 'stop_server; rm -f "$log"' EXIT

start_server "$log" "$bin/server" "{port}"
echo "== server listening on port $server_port (pid $server_pid)"
for message in "hello, server" "good day"; do
  echo
  echo "\$ client 127.0.0.1 $server_port '$message'"
  status=0
  "$bin/client" 127.0.0.1 "$server_port" "$message" || status=$?
  echo "(exit status $status)"
done

# A handler may finish its exchange before the listener writes its line:
# wait for both lines (5 s at most) before the stop.
wait_for_progress_lines "$log" 2 5 || true
stop_server
echo
echo "== the server's output:"
cat "$log"
