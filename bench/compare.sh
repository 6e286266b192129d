#!/usr/bin/env bash
# Compares the greeting server with other ways of serving the same exchange
# on loopback, and prints a Markdown table of medians.
#
# Usage: bench/compare.sh            (or: make bench)
# Settings through the environment: ROUNDS (5), EXCHANGES per run (3000),
# CONCURRENCY (8).
#
# Each round runs every contender once, in turn, so that the machine's noise
# falls on all of them alike; the table shows the median of the rounds and
# each contender's ratio to the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib.sh

rounds=${ROUNDS:-5}
exchanges=${EXCHANGES:-3000}
concurrency=${CONCURRENCY:-8}

# The peers come from Debian's packages.
need=()
command -v socat >/dev/null || need+=(socat)
command -v ncat >/dev/null || need+=(ncat)
command -v tcpserver >/dev/null || need+=(ucspi-tcp)
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v python3 >/dev/null || need+=(python3)
if ((${#need[@]})); then
  sudo=()
  [[ $(id -u) == 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${need[@]}"
fi

cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=$root/build/release
handler=$bin/bench/stdio_handler
load=$bin/bench/greeting_load
results=$(mktemp -d)
log=$results/server.log
trap 'stop_server; rm -rf "$results"' EXIT

names=(server tcpserver socat ncat python)
command_of() {
  case $1 in
    server) echo "$bin/socket/server {port}" ;;
    tcpserver) echo "tcpserver -HRl0 -b 128 127.0.0.1 {port} $handler" ;;
    socat) echo "socat TCP4-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr,backlog=128 EXEC:$handler,nofork" ;;
    ncat) echo "ncat -lk 127.0.0.1 {port} --exec $handler" ;;
    python) echo "python3 $root/bench/python_peer.py {port}" ;;
  esac
}

echo "machine: $(nproc) cores, $(uname -sr), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "runs: $rounds rounds of $exchanges exchanges at concurrency $concurrency"
for round in $(seq 1 "$rounds"); do
  for name in "${names[@]}"; do
    # shellcheck disable=SC2046
    start_server "$log" $(command_of "$name")
    "$load" "$server_port" "$concurrency" 200 >/dev/null  # warm-up
    line=$("$load" "$server_port" "$concurrency" "$exchanges") || {
      echo "$name: invalid run: $line" >&2
      exit 1
    }
    echo "$line" >>"$results/$name"
    stop_server
  done
  "$bin/bench/fork_probe" "$exchanges" >>"$results/fork_limit"
  echo "round $round done" >&2
done

# Idle memory: mean Pss of one handler process while 100 connections idle.
idle_pss() {  # idle_pss NAME: prints KiB
  # shellcheck disable=SC2046
  start_server "$log" $(command_of "$1")
  local fds=() fd i
  for i in $(seq 1 100); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$server_port"
    fds+=("$fd")
  done
  local children=()
  for _ in $(seq 1 100); do
    mapfile -t children < <(ps -o pid= --ppid "$server_pid")
    ((${#children[@]} >= 100)) && break
    sleep 0.05
  done
  local total=0 pss
  for i in "${children[@]}"; do
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/${i// /}/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + pss))
  done
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  stop_server
  echo $((total / ${#children[@]}))
}
server_pss=$(idle_pss server)
python_pss=$(idle_pss python)

# One client run, against a one-shot ncat sending the same message.
start_server "$log" "$bin/socket/server" "{port}"
hyperfine -N --warmup 10 --runs 200 --export-json "$results/client.json" \
  "$bin/socket/client 127.0.0.1 $server_port hello" >/dev/null 2>&1 || true
hyperfine --warmup 10 --runs 200 --export-json "$results/ncat.json" \
  "printf hello | ncat 127.0.0.1 $server_port" >/dev/null 2>&1 || true
stop_server

python3 - "$results" "$server_pss" "$python_pss" <<'PY'
import json, os, statistics, sys
results, server_pss, python_pss = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def runs(name):
    rows = []
    for line in open(os.path.join(results, name)):
        rows.append({k: float(v) for k, v in (f.split("=") for f in line.split())})
    return rows

table = {}
for name in ["server", "tcpserver", "socat", "ncat", "python"]:
    r = runs(name)
    table[name] = (statistics.median(x["rate"] for x in r),
                   statistics.median(x["p50_us"] for x in r),
                   statistics.median(x["p99_us"] for x in r))
fork = statistics.median(x["rate"] for x in runs("fork_limit"))
base = table["server"][0]

print()
print("| contender | exchanges/s (median) | server ÷ contender | p50 µs | p99 µs |")
print("|---|---|---|---|---|")
print(f"| fork limit (fork + _exit) | {fork:,.0f} | {base / fork:.2f} | | |")
for name, (rate, p50, p99) in table.items():
    print(f"| {name} | {rate:,.0f} | {base / rate:.2f} | {p50:.0f} | {p99:.0f} |")
print()
print(f"idle handler Pss (100 idle connections): server {server_pss} KiB, python {python_pss} KiB")

def median_ms(path):
    try:
        data = json.load(open(path))["results"][0]
        return data["median"] * 1000
    except (OSError, KeyError, IndexError, ValueError):
        return float("nan")
print(f"one client run (median of 200): client {median_ms(os.path.join(results, 'client.json')):.2f} ms, "
      f"ncat one-shot {median_ms(os.path.join(results, 'ncat.json')):.2f} ms")
PY
