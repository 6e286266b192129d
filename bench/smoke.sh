#!/usr/bin/env bash
# A small run of the benchmark tools against the server and the bare server,
# so that they keep working. It checks that every exchange was right; it
# judges no timing.
# Usage: smoke.sh SERVER LOAD FORK_PROBE BARE_SERVER
set -euo pipefail
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib.sh
source "$(dirname "$0")/../scripts/lib.sh"

server=$1 load=$2 probe=$3 bare=$4
log=$(mktemp)
trap 'stop_server; rm -f "$log"' EXIT

# serve_and_count NAME PROGRAM [OPTION...]: 300 checked exchanges against
# PROGRAM, which must write one progress line for each of them; with -P, the
# server trusts 127.0.0.1 as a balancer and each connection opens with a
# PROXY protocol header.
serve_and_count() {
  local name=$1 program=$2 lines trust=() header=()
  [[ ${3:-} == -P ]] && trust=(-p 127.0.0.1) header=(-P)
  start_server "$log" "$program" "${trust[@]}" "{port}"
  # Four connections at a time from one address: well inside every default
  # limit, so each exchange must be served.
  started=$SECONDS
  "$load" "${header[@]}" "$server_port" 4 300 || { echo "$name: some of 300 exchanges failed or were refused"; exit 1; }
  # The last exchanges may end before their lines are written: wait for
  # them (5 s, and ten times the run, keep a lost line from hanging).
  wait_for_progress_lines "$log" 300 $((5 + 10 * (SECONDS - started))) || true
  stop_server
  lines=$(progress_lines "$log")
  [[ $lines == 300 ]] || { echo "$name: expected 300 progress lines, got $lines"; exit 1; }
  echo "bench smoke: $name: 300 exchanges, 300 progress lines"
}

serve_and_count server "$server"
serve_and_count "server behind PROXY headers" "$server" -P
serve_and_count bare "$bare"
"$probe" 300
