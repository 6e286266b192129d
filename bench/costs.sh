#!/usr/bin/env bash
# Counts what one exchange costs the listener and the handler process, for
# the server and the bare server: page faults and CPU time (perf stat), and
# system calls by name (strace). Prints a Markdown table per contender.
#
# Every perf run is a new start of the server, and where a start puts the
# stack and the thread block decides how many pages the listener writes
# after each fork; so the listener's page faults are also shown start by
# start, with their spread, beside the bare server's. A start whose figure
# is more than 0.25 above the bare server's median is named plainly: the
# listener then writes (and so copies) a page after each fork that the bare
# server does not. Page faults are counted alike on every processor, so this
# holds whatever the machine and its noise; it is a benchmark, not a test.
#
# Usage: bench/costs.sh
# Settings through the environment:
#   BIN: a built build directory (default build/release, built by
#     bench/compare.sh or make build);
#   CONTENDERS: "server bare" (default), or one of them; also any
#     NAME=PATH of a program that takes the server's command line, to
#     measure a changed copy of the server beside the others;
#   EXCHANGES for the perf runs (3000), TRACED exchanges under strace (300),
#   ROUNDS (10): perf runs (starts) per contender, interleaved; medians
#     are shown;
#   SERVER_OPTIONS: options for the server and NAME=PATH programs, e.g.
#     "-s 0" (the bare server takes none);
#   CONCURRENCIES ("1 8 32"): the clients at once of the second part, the
#     listening process alone (perf stat --no-inherit) at each: its system
#     calls, CPU time, the rate and p99, ROUNDS interleaved runs of EXCHANGES
#     at each, the load from SOURCES (1024) addresses of 127.0.0.0/8 so that
#     the server's limit of 32 per source is never what is measured;
#   PIN: cores to hold the servers and the load to (taskset -c, e.g. "0,1");
#     unpinned by default.
#
# Needs perf (linux-perf) and strace, and the right to attach to the
# server (root, or kernel.perf_event_paranoid and ptrace_scope allowing it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source-path=SCRIPTDIR/.. source=scripts/lib.sh
source scripts/lib.sh

bin=$(cd "${BIN:-build/release}" && pwd)
exchanges=${EXCHANGES:-3000}
traced=${TRACED:-300}
rounds=${ROUNDS:-10}
concurrency=8
read -r -a concurrencies <<<"${CONCURRENCIES:-1 8 32}"
sources=${SOURCES:-1024}
pinned=()
[[ -z ${PIN:-} ]] || pinned=(taskset -c "$PIN")
read -r -a contenders <<<"${CONTENDERS:-server bare}"
load=$bin/bench/greeting_load
work=$(mktemp -d)
log=$work/server.log
trap 'stop_server; rm -rf "$work"' EXIT

# program_of NAME: the program that serves as NAME.
program_of() {
  case $1 in
    server) echo "$bin/socket/server" ;;
    bare) echo "$bin/bench/bare_server" ;;
    *=*) echo "${1#*=}" ;;
    *) echo "unknown contender '$1'" >&2; exit 2 ;;
  esac
}

# start_contender NAME: starts NAME on a free port (see start_server).
start_contender() {
  local options=()
  [[ $1 == bare ]] || read -r -a options <<<"${SERVER_OPTIONS:-}"
  start_server "$log" "${pinned[@]}" "$(program_of "$1")" "${options[@]}" "{port}"
}

# label_of NAME: the name shown in the tables.
label_of() {
  echo "${1%%=*}"
}

# perf_attach PID FILE [OPTION]: counts faults and CPU time of PID (with -i:
# of PID alone; without: of PID and every process it forks meanwhile) into
# FILE until interrupted. Sets perf_pid.
perf_attach() {
  perf stat -x, -e page-faults,task-clock "${@:3}" -p "$1" -o "$2" >/dev/null 2>&1 &
  perf_pid=$!
}

# counter FILE EVENT: the value of EVENT in a perf stat -x, output file.
counter() {
  awk -F, -v e="$2" '$3 == e { print $1 }' "$1"
}

# checked_load NAME COUNT: COUNT exchanges against the running server; a
# wrong or refused exchange makes the whole measurement invalid, since it
# costs something else than an exchange.
checked_load() {
  local line
  line=$("$load" "$server_port" "$concurrency" "$2") || {
    echo "$1: invalid run: $line" >&2
    exit 1
  }
}

# perf_round NAME: one checked run of EXCHANGES exchanges with the listener
# and the whole server counted; appends "listener_faults handler_faults
# listener_us handler_us collector_us" per exchange to the results of NAME
# (the last is the CPU time of a first process that collects the handlers
# for the listener, 0 where the listener collects them).
perf_round() {
  local name=$1 own all first own_pid all_pid first_pid=
  start_contender "$name"
  checked_load "$name" 200
  own=$work/own all=$work/all first=$work/first
  perf_attach "$listener_pid" "$own" -i
  own_pid=$perf_pid
  perf_attach "$listener_pid" "$all"
  all_pid=$perf_pid
  if [[ $listener_pid != "$server_pid" ]]; then
    perf_attach "$server_pid" "$first" -i
    first_pid=$perf_pid
  fi
  sleep 0.5  # perf needs a moment before it counts
  checked_load "$name" "$exchanges"
  sleep 0.5  # the last handlers end
  kill -INT "$own_pid" "$all_pid" $first_pid
  wait "$own_pid" "$all_pid" $first_pid || true
  stop_server
  local collector=0
  [[ -z $first_pid ]] || collector=$(counter "$first" task-clock)
  awk -v n="$exchanges" -v of="$(counter "$own" page-faults)" -v af="$(counter "$all" page-faults)" \
      -v oc="$(counter "$own" task-clock)" -v ac="$(counter "$all" task-clock)" -v fc="$collector" \
      'BEGIN { printf "%.2f %.2f %.1f %.1f %.1f\n", of / n, (af - of) / n, oc * 1000 / n, (ac - oc) * 1000 / n,
                      fc * 1000 / n }' \
      >>"$work/perf.$(label_of "$name")"
}

# listener_round NAME CLIENTS: one checked run of EXCHANGES exchanges with
# CLIENTS at once from the crowd of sources, the listening process alone
# counted; appends "clients calls cpu_us rate p99_us" per exchange to the
# results of NAME.
listener_round() {
  local name=$1 clients=$2 counts=$work/counts counter line
  start_contender "$name"
  "${pinned[@]}" "$load" -r "$sources" "$server_port" "$clients" 200 >/dev/null ||
    { echo "$name: invalid warm-up run" >&2; exit 1; }
  perf stat --no-inherit -x, -e raw_syscalls:sys_enter,task-clock -p "$listener_pid" -o "$counts" \
    >/dev/null 2>&1 &
  counter=$!
  sleep 0.3  # perf needs a moment before it counts
  line=$("${pinned[@]}" "$load" -r "$sources" "$server_port" "$clients" "$exchanges") ||
    { echo "$name: invalid run: $line" >&2; exit 1; }
  kill -INT "$counter"
  wait "$counter" || true
  stop_server
  awk -F, -v n="$exchanges" -v c="$clients" -v l="$line" '
    $3 == "raw_syscalls:sys_enter" { calls = $1 } $3 == "task-clock" { t = $1 }
    END { split(l, f, /[ =]/); for (i = 1; i in f; i += 2) v[f[i]] = f[i + 1]
          printf "%d %.3f %.2f %.1f %.0f\n", c, calls / n, t * 1000 / n, v["rate"], v["p99_us"] }' \
    "$counts" >>"$work/listener.$(label_of "$name")"
}

# trace_run NAME: TRACED exchanges with every system call of the listener
# and its handlers written down, one file per process.
trace_run() {
  local name=$1 tracer
  start_contender "$name"
  checked_load "$name" 20
  mkdir -p "$work/trace.$(label_of "$name")"
  strace -f -ff -qq -o "$work/trace.$(label_of "$name")/t" -p "$listener_pid" 2>/dev/null &
  tracer=$!
  sleep 0.5  # strace attaches
  checked_load "$name" "$traced"
  sleep 0.5
  kill -INT "$tracer"
  wait "$tracer" || true
  echo "$listener_pid" >"$work/trace.$(label_of "$name")/listener"
  stop_server
}

# syscall_counts DIR: "process syscall count-per-exchange" lines from the
# traces in DIR, for the listener and the handlers (averaged per handler).
syscall_counts() {
  local dir=$1 listener
  listener=$(cat "$dir/listener")
  awk -v listener="$dir/t.$listener" -v n="$traced" '
    FNR == 1 && FILENAME != listener { handlers++ }
    # Signals, exits, the second half of a call cut in two, and calls that
    # the kernel restarts because the tracer held a signal pending (fork
    # does that under strace): not calls the program made.
    /^<\.\.\./ || /^\+\+\+/ || /^---/ || /= \? ERESTART/ { next }
    {
      call = $0; sub(/\(.*/, "", call)
      who = FILENAME == listener ? "listener" : "handler"
      count[who " " call]++
    }
    END {
      for (k in count) {
        split(k, part, " ")
        per = part[1] == "listener" ? n : handlers
        printf "%s %s %.2f\n", part[1], part[2], count[k] / per
      }
    }' "$dir"/t.*
}

for round in $(seq 1 "$rounds"); do
  for name in "${contenders[@]}"; do perf_round "$name"; done
  echo "perf round $round done" >&2
done
for round in $(seq 1 "$rounds"); do
  for clients in "${concurrencies[@]}"; do
    for name in "${contenders[@]}"; do listener_round "$name" "$clients"; done
  done
  echo "listener round $round done" >&2
done
labels=()
for name in "${contenders[@]}"; do
  trace_run "$name"
  labels+=("$(label_of "$name")")
  syscall_counts "$work/trace.${labels[-1]}" >"$work/calls.${labels[-1]}"
done

python3 - "$work" "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2)" "$exchanges" "$traced" \
  "$rounds" "${PIN:-}" "$sources" "${labels[@]}" <<'PY'
import os, statistics, sys
work, cpu, exchanges, traced, rounds, pin, sources = sys.argv[1:8]
names = sys.argv[8:]

regime = f"pinned to cores {pin}" if pin else "unpinned"
print(f"machine: {os.cpu_count()} cores, {cpu.strip()}, {regime}; perf: {exchanges} exchanges a run, "
      f"medians of {rounds} interleaved runs; strace: {traced} exchanges")
print()
print("| per exchange | " + " | ".join(names) + " |")
print("|---|" + "---|" * len(names))
perf = {}
for name in names:
    with open(os.path.join(work, "perf." + name)) as lines:
        rows = [[float(x) for x in line.split()] for line in lines]
    perf[name] = [statistics.median(col) for col in zip(*rows)]
for i, what in enumerate(["listener page faults", "handler page faults",
                          "listener CPU µs", "handler CPU µs", "collector CPU µs (first process)"]):
    print(f"| {what} | " + " | ".join(f"{perf[n][i]:.2f}" if i < 2 else f"{perf[n][i]:.1f}"
                                      for n in names) + " |")

calls = {}
for name in names:
    with open(os.path.join(work, "calls." + name)) as lines:
        for line in lines:
            who, call, per = line.split()
            calls.setdefault((who, call), {})[name] = float(per)
for who in ["listener", "handler"]:
    total = {n: 0.0 for n in names}
    for (w, call), per in sorted(calls.items()):
        if w != who:
            continue
        for n in names:
            total[n] += per.get(n, 0.0)
        print(f"| {who}: {call} | " + " | ".join(f"{per.get(n, 0.0):.2f}" for n in names) + " |")
    print(f"| {who}: system calls | " + " | ".join(f"{total[n]:.2f}" for n in names) + " |")

# The listening process alone at each concurrency.
print()
print(f"the listening process alone (perf stat --no-inherit), load from {sources} addresses, "
      f"medians of {rounds} interleaved runs:")
print()
print("| clients at once | per exchange | " + " | ".join(names) +
      (" | " + " | ".join(f"{n} ÷ bare" for n in names if n != "bare") if "bare" in names else "") + " |")
columns = len(names) + (len(names) - 1 if "bare" in names else 0)
print("|---|---|" + "---|" * columns)
listener = {}
for name in names:
    with open(os.path.join(work, "listener." + name)) as lines:
        for line in lines:
            c, calls, us, rate, p99 = line.split()
            listener.setdefault((int(c), name), []).append((float(calls), float(us), float(rate), float(p99)))
for c in sorted({c for c, _ in listener}):
    for i, (what, digits) in enumerate([("system calls", 2), ("CPU µs", 1), ("exchanges/s", 0), ("p99 µs", 0)]):
        med = {n: statistics.median(r[i] for r in listener[(c, n)]) for n in names}
        cells = [f"{med[n]:,.{digits}f}" for n in names]
        if "bare" in names:
            cells += [f"{med[n] / med['bare']:.2f}" for n in names if n != "bare"]
        print(f"| {c} | {what} | " + " | ".join(cells) + " |")

# The listener's page faults start by start, and the guard against the
# bare server's median.
print()
print("listener page faults per exchange, start by start (median, range):")
starts = {}
for name in names:
    with open(os.path.join(work, "perf." + name)) as lines:
        starts[name] = [float(line.split()[0]) for line in lines]
    v = starts[name]
    print(f"  {name}: {' '.join(f'{x:.2f}' for x in v)} "
          f"({statistics.median(v):.2f}, {min(v):.2f}–{max(v):.2f})")
if "bare" in starts:
    limit = statistics.median(starts["bare"]) + 0.25
    for name in names:
        if name == "bare":
            continue
        over = [x for x in starts[name] if x > limit]
        if over:
            print(f"HIGHER: {name}'s listener page faults are above the bare server's "
                  f"(median + 0.25 = {limit:.2f}) at {len(over)} of {len(starts[name])} starts: "
                  f"{' '.join(f'{x:.2f}' for x in over)}; it writes a page after a fork that "
                  f"the bare server does not")
        else:
            print(f"{name}: at every start within the bare server's listener page faults "
                  f"(median + 0.25 = {limit:.2f})")
        gap = statistics.median(starts[name]) - statistics.median(starts["bare"])
        if gap > 0:
            print(f"higher: {name}'s median is {gap:.2f} above the bare server's")
PY
