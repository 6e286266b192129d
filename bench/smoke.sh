#!/usr/bin/env bash
# A small run of the benchmark tools against the server, so that they keep
# working. It checks that every exchange was right; it judges no timing.
# Usage: smoke.sh SERVER LOAD FORK_PROBE
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

server=$1 load=$2 probe=$3
log=$(mktemp)
trap 'stop_server; rm -f "$log"' EXIT

start_server "$log" "$server" "{port}"
"$load" "$server_port" 4 300
"$probe" 300
stop_server
lines=$(grep -c ' child started$' "$log" || true)
[[ $lines == 300 ]] || { echo "expected 300 progress lines, got $lines"; exit 1; }
echo "bench smoke: 300 exchanges, 300 progress lines"
