#!/usr/bin/env bash
# Compares the greeting server with other ways of serving the same exchange
# on loopback, and prints a Markdown table of medians.
#
# Usage: bench/compare.sh            (or: make bench)
# Settings through the environment:
#   ROUNDS (5), EXCHANGES per run (3000), CONCURRENCY (8);
#   CONTENDERS: which servers to run, out of "server server6 proxy bare
#     tcpserver socat ncat python" (default: all; server6 is the server
#     listening on ::1 only, reached over IPv6; proxy is the server trusting
#     127.0.0.1 as a balancer (-p), each connection opened with a PROXY
#     protocol version 2 header by the load generator (-P)), e.g. CONTENDERS="server bare" for a quick
#     look at the server against the bare one; a NAME=PATH adds a program
#     that takes the server's command line, such as a changed copy of it;
#   BIN: a build directory that is already built, to measure instead of
#     build/release (which this script configures and builds itself);
#   SERVER_OPTIONS: options for the server (and NAME=PATH contenders) on
#     every run, such as "-s 0" to measure it as run behind a load balancer;
#   SOURCES: with a number, each connection of the load comes from one of
#     that many addresses in 127.0.0.0/8 (greeting_load -r; IPv4 only, so
#     not with server6); needed at a CONCURRENCY of 32 or more, where one
#     address would meet the server's default limit of 32 per source;
#   PIN: cores to hold every server and the load to (taskset -c, e.g. "0,1"
#     for the 2-core regime); empty (the default): unpinned, on every core;
#   IDLE_RUNS: server starts for the idle memory figure (5);
#   OUT: where the table and the picture are written (build/bench).
#
# Besides printing it, the run writes the table to OUT/comparison.md and
# draws each contender's rate and its latency at p50 and p99 with gnuplot
# into OUT/comparison.svg (bench/comparison.gp).
#
# Each round runs every contender once, in turn, so that the machine's noise
# falls on all of them alike; the table shows the median of the rounds and
# each contender's ratio to the server. The yardstick is bench/bare_server,
# the least a fork-per-connection server can do for this exchange.
#
# Where perf is installed (linux-perf) and may attach, each measured run
# also counts the system calls and CPU time of the listening process alone
# (perf stat --no-inherit): with cores to spare the one listener sets the
# rate, and these are what it pays per exchange.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib.sh
source scripts/lib.sh

rounds=${ROUNDS:-5}
exchanges=${EXCHANGES:-3000}
concurrency=${CONCURRENCY:-8}
spread=()
[[ -z ${SOURCES:-} ]] || spread=(-r "$SOURCES")
pin=${PIN:-}
pinned=()
[[ -z $pin ]] || pinned=(taskset -c "$pin")
all_contenders=(server server6 proxy bare tcpserver socat ncat python)
read -r -a contenders <<<"${CONTENDERS:-${all_contenders[*]}}"

# is_selected NAME: true when NAME is one of the contenders of this run.
is_selected() {
  local name
  for name in "${contenders[@]}"; do [[ $name == "$1" ]] && return 0; done
  return 1
}

# check_contenders: refuses names that this script cannot run.
check_contenders() {
  local name
  ((${#contenders[@]})) || { echo "CONTENDERS is empty" >&2; exit 2; }
  for name in "${contenders[@]}"; do
    [[ $name == ?*=?* || " ${all_contenders[*]} " == *" $name "* ]] ||
      { echo "unknown contender '$name'; known: ${all_contenders[*]}" >&2; exit 2; }
  done
}

# install_peers: installs, from Debian's packages, the other servers (and
# hyperfine for the client timing) that this run needs and that are missing.
install_peers() {
  local need=() sudo=()
  is_selected socat && ! command -v socat >/dev/null && need+=(socat)
  is_selected ncat && ! command -v ncat >/dev/null && need+=(ncat)
  is_selected tcpserver && ! command -v tcpserver >/dev/null && need+=(ucspi-tcp)
  is_selected python && ! command -v python3 >/dev/null && need+=(python3)
  times_client && ! command -v hyperfine >/dev/null && need+=(hyperfine)
  command -v python3 >/dev/null || need+=(python3)  # for the table itself
  command -v gnuplot >/dev/null || need+=(gnuplot-nox)  # for the picture
  ((${#need[@]})) || return 0
  [[ $(id -u) == 0 ]] || sudo=(sudo)
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${need[@]}"
}

# times_client: the client's own timing is compared with a one-shot ncat,
# so it runs when both the server and ncat are in the run.
times_client() {
  is_selected server && is_selected ncat
}

# find_programs: sets bin to a built tree, building build/release unless BIN
# names one.
find_programs() {
  if [[ -n ${BIN:-} ]]; then
    bin=$(cd "$BIN" && pwd)
  else
    cmake --preset release >/dev/null
    cmake --build --preset release >/dev/null
    bin=$root/build/release
  fi
  local program
  for program in socket/server socket/client bench/bare_server bench/greeting_load \
    bench/fork_probe bench/stdio_handler; do
    [[ -x $bin/$program ]] || { echo "$bin/$program is missing: build it first" >&2; exit 2; }
  done
}

# takes_source_limit PROGRAM: true when the server PROGRAM knows -s (a
# per-source limit). Its usage line says so.
takes_source_limit() {
  local usage
  usage=$("$1" 2>/dev/null || true)  # the usage line comes with status 255
  [[ $usage == *"-s MAX_PER_SOURCE"* ]]
}

# server_command PROGRAM [idle]: the server's command line; with "idle"
# without a per-source limit, since the idle measurement holds 100
# connections from one address on purpose.
server_command() {
  local options=${SERVER_OPTIONS:-}
  if [[ ${2:-} == idle ]] && takes_source_limit "$1"; then
    options+=" -s 0"
  fi
  echo "$1 $options {port}"
}

# command_of NAME [idle]: the command line that serves the exchange as NAME
# (with "idle": for the idle measurement).
command_of() {
  local handler=$bin/bench/stdio_handler
  case $1 in
    server) server_command "$bin/socket/server" "${2:-}" ;;
    server6)
      local command
      command=$(server_command "$bin/socket/server" "${2:-}")
      echo "${command% \{port\}} -b ::1 {port}"
      ;;
    proxy)
      local command
      command=$(server_command "$bin/socket/server" "${2:-}")
      echo "${command% \{port\}} -p 127.0.0.1 {port}"
      ;;
    bare) echo "$bin/bench/bare_server {port}" ;;
    tcpserver) echo "tcpserver -HRl0 -b 128 127.0.0.1 {port} $handler" ;;
    socat) echo "socat TCP4-LISTEN:{port},bind=127.0.0.1,fork,reuseaddr,backlog=128 EXEC:$handler,nofork" ;;
    ncat) echo "ncat -lk 127.0.0.1 {port} --exec $handler" ;;
    python) echo "python3 $root/bench/python_peer.py {port}" ;;
    *=*) server_command "${1#*=}" "${2:-}" ;;
  esac
}

# machine_line: the processor and system, so that tables from different
# machines can be read side by side (fork and exit speed differ up to 10x).
machine_line() {
  local regime="unpinned"
  [[ -z $pin ]] || regime="pinned to cores $pin"
  echo "machine: $(nproc --all) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr); $regime"
}

# listener_counting: true when perf can count the listener's calls.
listener_counting() {
  command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter true >/dev/null 2>&1
}

# label_of NAME: the contender's name in the results and the table.
label_of() {
  echo "${1%%=*}"
}

# one_run NAME: one warmed-up, checked load run against NAME; appends the
# load generator's line to the results file of NAME.
one_run() {
  local name=$1 line address=127.0.0.1 header=()
  [[ $name == server6 ]] && address=::1
  [[ $name == proxy ]] && header=(-P)
  # shellcheck disable=SC2046
  start_server "$log" "${pinned[@]}" $(command_of "$name")
  "${pinned[@]}" "$load" "${header[@]}" -a "$address" "${spread[@]}" "$server_port" "$concurrency" 200 >/dev/null || {
    echo "$name: invalid warm-up run" >&2
    exit 1
  }
  local counts=$results/counts counter=
  if ((counting)); then
    perf stat --no-inherit -x, -e raw_syscalls:sys_enter,task-clock -p "$listener_pid" -o "$counts" \
      >/dev/null 2>&1 &
    counter=$!
    sleep 0.3  # perf needs a moment before it counts
  fi
  line=$("${pinned[@]}" "$load" "${header[@]}" -a "$address" "${spread[@]}" "$server_port" "$concurrency" "$exchanges") || {
    echo "$name: invalid run: $line" >&2
    exit 1
  }
  if [[ -n $counter ]]; then
    kill -INT "$counter"
    wait "$counter" || true
    line+=$(awk -F, -v n="$exchanges" '$3 == "raw_syscalls:sys_enter" { c = $1 } $3 == "task-clock" { t = $1 }
      END { if (c != "") printf " listener_calls=%.3f listener_us=%.2f", c / n, t * 1000 / n }' "$counts")
  fi
  echo "$line" >>"$results/$(label_of "$name")"
  stop_server
}

# run_rounds: every selected contender once per round, in turn, then the
# fork probe.
run_rounds() {
  local round name
  for round in $(seq 1 "$rounds"); do
    for name in "${contenders[@]}"; do one_run "$name"; done
    "${pinned[@]}" "$bin/bench/fork_probe" "$exchanges" >>"$results/fork_probe"
    echo "round $round done" >&2
  done
}

# handlers_of PID COUNT: waits until PID has COUNT children other than
# the listener (5 s at most) and prints their pids.
handlers_of() {
  local children=()
  for _ in $(seq 1 100); do
    mapfile -t children < <(ps -o pid= --ppid "$1" | awk -v l="$listener_pid" '$1 != l')
    ((${#children[@]} >= $2)) && break
    sleep 0.05
  done
  ((${#children[@]} == 0)) || printf '%s\n' "${children[@]}"
}

# idle_pss NAME: records the mean Pss in KiB of one handler process of NAME
# while 100 connections stay open and silent after their greeting.
idle_pss() {
  # shellcheck disable=SC2046
  start_server "$log" $(command_of "$1" idle)
  local fds=() fd pid children=() total=0 pss
  for _ in $(seq 1 100); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$server_port"
    fds+=("$fd")
    # One connection at a time, each greeted before the next: how the
    # listener's own writes fall between forks then does not depend on how
    # fast this loop runs.
    read -r -t 5 -u "$fd" _ || true
  done
  mapfile -t children < <(handlers_of "$server_pid" 100)
  for pid in "${children[@]}"; do
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/${pid// /}/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + pss))
  done
  for fd in "${fds[@]}"; do exec {fd}>&-; done
  stop_server
  if ((${#children[@]} != 100)); then
    echo "$1: ${#children[@]} handler processes for 100 idle connections; no idle figure" >&2
    return 0
  fi
  echo "$(label_of "$1")=$((total / ${#children[@]}))" >>"$results/pss"
}

# idle_pss_runs NAME: idle_pss with a new server each time, IDLE_RUNS
# times. Where the stack and heap start differs at every start (address
# space randomisation), and with it whether a frame crosses into one more
# page: one start can give 4 or 8 KiB more or less than the next.
idle_pss_runs() {
  for _ in $(seq 1 "${IDLE_RUNS:-5}"); do idle_pss "$1"; done
}

# time_client: one client run against the server and a one-shot ncat, each
# the median of 200 under hyperfine.
time_client() {
  # shellcheck disable=SC2046
  start_server "$log" $(server_command "$bin/socket/server")
  hyperfine -N --warmup 10 --runs 200 --export-json "$results/client.json" \
    "$bin/socket/client 127.0.0.1 $server_port hello" >/dev/null 2>&1 || true
  hyperfine --warmup 10 --runs 200 --export-json "$results/ncat.json" \
    "printf hello | ncat 127.0.0.1 $server_port" >/dev/null 2>&1 || true
  stop_server
}

# print_tables: the Markdown table of medians and the figures beside it.
print_tables() {
  local labels=() name
  for name in "${contenders[@]}"; do labels+=("$(label_of "$name")"); done
  python3 - "$results" "$(machine_line)" "${labels[@]}" <<'PY'
import json, os, statistics, sys
results, machine, names = sys.argv[1], sys.argv[2], sys.argv[3:]
plot_label = {"server": "server", "server6": "server (IPv6)", "proxy": "server (PROXY v2)", "bare": "bare server",
              "python": "Python"}

def runs(name):
    with open(os.path.join(results, name)) as lines:
        return [{k: float(v) for k, v in (f.split("=") for f in line.split())} for line in lines]

def median(rows, key):
    return statistics.median(row[key] for row in rows)

fork = median(runs("fork_probe"), "rate")
table = {name: runs(name) for name in names}
label = {"server": "**server**", "server6": "server over IPv6 (-b ::1)",
         "proxy": "server behind a balancer's PROXY v2 header (-p 127.0.0.1)",
         "bare": "bare server (C, raw calls)",
         "python": "Python ForkingTCPServer"}
print()
print(machine)
print(f"fork probe: {fork:,.0f} forks/s (median)")
print()
first = "server" if "server" in names else names[0]
base = median(table[first], "rate")
bare = table.get("bare")

def to_bare(name, key):
    """The contender's median over bare's, or nothing when bare did not run."""
    return f"{median(table[name], key) / median(bare, key):.2f}" if bare else ""

def listener(name, key, digits):
    """The median of a listener count, or nothing when perf did not count it."""
    rows = [row for row in table[name] if key in row]
    return f"{statistics.median(row[key] for row in rows):.{digits}f}" if rows else ""

print(f"| contender | exchanges/s (median) | {first} ÷ contender | contender ÷ bare "
      f"| p50 µs | p99 µs | p99 ÷ bare's | listener calls / exchange | listener CPU µs / exchange |")
print("|---|---|---|---|---|---|---|---|---|")
fork_to_bare = f"{fork / median(bare, 'rate'):.2f}" if bare else ""
print(f"| fork probe (fork + `_exit`, no connection) | {fork:,.0f} | {base / fork:.2f} | "
      f"{fork_to_bare} | | | | | |")
for name in names:
    rate = median(table[name], "rate")
    print(f"| {label.get(name, name)} | {rate:,.0f} | {base / rate:.2f} | {to_bare(name, 'rate')} | "
          f"{median(table[name], 'p50_us'):,.0f} | {median(table[name], 'p99_us'):,.0f} | "
          f"{to_bare(name, 'p99_us')} | {listener(name, 'listener_calls', 2)} | "
          f"{listener(name, 'listener_us', 1)} |")
with open(os.path.join(results, "plot.tsv"), "w") as plot:
    for name in names:
        plot.write(f"{plot_label.get(name, name)}\t{median(table[name], 'rate'):.0f}\t"
                   f"{median(table[name], 'p50_us'):.0f}\t{median(table[name], 'p99_us'):.0f}\n")
print()
print("The fork probe only forks children that end at once: it has no connection to set up,")
print("serve or tear down, so no exchange can reach its rate; it shows what this machine's")
print("fork and exit cost.")
if "proxy" in names:
    rate = median(table["proxy"], "rate")
    versus = f", {rate / median(table['server'], 'rate'):.2f} of the server's without -p" if "server" in names else ""
    print(f"Behind a balancer's PROXY protocol version 2 header (-p 127.0.0.1, each connection opened by the")
    print(f"load generator's -P): {rate:,.0f} exchanges/s (median){versus}.")

# The rounds are interleaved, so each round's ratio compares runs that met
# the same noise; their spread shows how far one table can be trusted.
if bare:
    print()
    for name in names:
        if name in ("bare", "tcpserver", "socat", "ncat", "python", "server6"):
            continue  # only the server and changed copies of it
        per_round = [s["rate"] / b["rate"] for s, b in zip(table[name], bare)]
        print(f"{name} ÷ bare per round: {' '.join(f'{r:.2f}' for r in per_round)} "
              f"(median of the rounds' ratios {statistics.median(per_round):.2f})")
        cpu = [s["listener_us"] / b["listener_us"] for s, b in zip(table[name], bare)
               if "listener_us" in s and "listener_us" in b]
        if cpu:
            print(f"{name} ÷ bare, listener CPU per exchange, per round: "
                  f"{' '.join(f'{r:.2f}' for r in cpu)} (median {statistics.median(cpu):.2f})")

pss_path = os.path.join(results, "pss")
if os.path.exists(pss_path):
    pss = {}
    with open(pss_path) as lines:
        for line in lines:
            name, kib = line.strip().split("=")
            pss.setdefault(name, []).append(int(kib))
    print()
    print(f"idle handler Pss (100 idle connections; median, range over "
          f"{max(len(v) for v in pss.values())} starts): " +
          ", ".join(f"{name} {statistics.median(v):.0f} KiB ({min(v)}–{max(v)})"
                    for name, v in pss.items()))

def median_ms(path):
    try:
        with open(path) as data:
            return json.load(data)["results"][0]["median"] * 1000
    except (OSError, KeyError, IndexError, ValueError):
        return float("nan")
if os.path.exists(os.path.join(results, "client.json")):
    print(f"one client run (median of 200): client {median_ms(os.path.join(results, 'client.json')):.2f} ms, "
          f"ncat one-shot {median_ms(os.path.join(results, 'ncat.json')):.2f} ms")
PY
}

# draw_picture: the picture of the last table, beside it in OUT.
draw_picture() {
  local title
  title="$(machine_line | sed 's/^machine: //'); $rounds rounds of $exchanges exchanges at concurrency $concurrency"
  gnuplot -e "data='$results/plot.tsv'; out='$out/comparison.svg'; machine='${title//\'/}'" \
    "$root/bench/comparison.gp"
  echo "written: $out/comparison.md, $out/comparison.svg"
}

check_contenders
install_peers
find_programs
load=$bin/bench/greeting_load
results=$(mktemp -d)
log=$results/server.log
trap 'stop_server; rm -rf "$results"' EXIT

out=${OUT:-$root/build/bench}
mkdir -p "$out"

counting=0
if listener_counting; then counting=1; else echo "perf cannot count here: no listener figures" >&2; fi
machine_line
echo "runs: $rounds rounds of $exchanges exchanges at concurrency $concurrency${SOURCES:+ from $SOURCES addresses}; contenders: ${contenders[*]}${SERVER_OPTIONS:+; server options: $SERVER_OPTIONS}"
run_rounds
for name in "${contenders[@]}"; do
  case $name in server | bare | python | *=*) idle_pss_runs "$name" ;; esac
done
if times_client; then time_client; fi
print_tables | tee "$out/comparison.md"
draw_picture
