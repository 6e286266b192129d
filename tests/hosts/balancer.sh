#!/usr/bin/env bash
# Three server hosts with two socket-activated instances each, behind a
# balancer host that runs Debian's haproxy.service with the package's
# example configuration, each host a systemd booted in a container of its
# own (tests/hosts/lib.sh). Clients reach the servers through the balancer
# only. Under a steady load, one phase each:
#   rolling   the rolling restart of every instance, as docs/cluster.md
#             writes it: drain, wait for 0 sessions, systemctl restart,
#             ready; no exchange may fail
#   reset     srv1 answers port 8081 with TCP resets (nftables)
#   drop      srv2 drops every packet (nftables)
#   slow      srv3 held to 10% of one core
#   kill      srv1 powered off at once, then booted again
# For each fault: the exchanges that failed (at most the sessions that were
# in flight on the host when the fault came), how long until the balancer
# marked the host's instances down (its runtime API, read every 50 ms or
# so; a host that stays up under the fault is reported as such), and
# whether the host took traffic again once it returned. The balancer's
# journal must hold its state changes. Prints a line per phase
# ("figure ...") and the time the whole run took.
# Usage: balancer.sh BUILD_DIR   (exits 77 when it cannot run here)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/hosts/lib.sh
source "$source_dir/tests/hosts/lib.sh"
build_dir=$(cd "$1" && pwd)
load=$build_dir/bench/greeting_load
started_at=$SECONDS

((EUID == 0)) || skip "needs root (containers, namespaces, cgroups)"
for tool in systemd-nspawn nsenter haproxy socat nft; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -x $load ]] || fail "no load generator at $load"

deb_dir=$(mktemp -d "${TMPDIR:-/tmp}/hosts-balancer-deb.XXXXXX")
load_pid=
# The load loop (with its running load generator) is this script's; the
# harness removes the rest.
# shellcheck disable=SC2317  # run by the EXIT trap
finish() {
  if [[ -n $load_pid ]]; then
    kill_tree "$load_pid"
    wait "$load_pid" 2>/dev/null || true
  fi
  rm -rf "$deb_dir"
  hosts_cleanup
}
trap finish EXIT
LINTIAN=no bash "$source_dir/scripts/build-package.sh" "$deb_dir" >/dev/null
hosts_init "$deb_dir"
# hosts_init sets its own traps; this one removes the harness's part too.
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
work=$(mktemp -d -p "$deb_dir" run.XXXXXX)

# The hosts: srvN at 192.0.2.1N with instances on 8081 and 8082, named in
# the balancer s(2N-1) and s(2N), as in the example configuration.
servers=(srv1 srv2 srv3)
declare -A names=([srv1]="s1 s2" [srv2]="s3 s4" [srv3]="s5 s6")
for i in 1 2 3; do
  host_up "srv$i" "192.0.2.1$i" "2001:db8::1$i"
done
host_up lb 192.0.2.10 2001:db8::10
echo "hosts up after $((SECONDS - started_at)) s"

for host in "${servers[@]}"; do
  host_run "$host" sh -c 'echo "GREETING_SERVER_OPTIONS=\"-p 192.0.2.10 -p 2001:db8::10\"" >/etc/default/greeting-server'
  host_run "$host" systemctl enable --now greeting-server@8081.socket greeting-server@8082.socket
done
host_run lb cp /usr/share/doc/greeting/examples/haproxy.cfg /etc/haproxy/haproxy.cfg
host_run lb haproxy -c -q -f /etc/haproxy/haproxy.cfg || fail "haproxy -c rejects the example"
host_run lb systemctl start haproxy.service

# api COMMAND: a runtime API command on the balancer host, as an operator
# types it there.
api() {
  host_run lb sh -c "echo \"$1\" | socat stdio /run/haproxy/admin.sock"
}

# stat NAMES FIELD: the servers' FIELD of "show stat" (scur, stot,
# status...), one line per server, in the order of NAMES.
stat() {
  api "show stat" | awk -F, -v names="$1" -v field="$2" '
    /^# / { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == "greeting" { value[$2] = $col[field] }
    END { n = split(names, list, " "); for (i = 1; i <= n; i++) print value[list[i]] }'
}

# sum NAMES FIELD: the field added up over the servers.
sum() { stat "$1" "$2" | awk '{ s += $1 } END { print s + 0 }'; }

# all_in_state NAMES PATTERN: true when every server's status matches.
all_in_state() {
  local s
  while read -r s; do [[ $s =~ $2 ]] || return 1; done < <(stat "$1" status)
}

# no_sessions NAMES: true when the servers have no session open.
no_sessions() { (($(sum "$1" scur) == 0)); }

# sessions_above NAMES COUNT: true when the servers have had more than
# COUNT sessions in all.
sessions_above() { (($(sum "$1" stot) > $2)); }

now_ms() { date +%s%3N; }

# balancer_changes: the balancer's state changes from its journal, as
# "EPOCH_SECONDS Server greeting/sN is DOWN, ...", each once (HAProxy
# writes them on its stderr, "[WARNING]  (PID) : Server ..."; a
# configuration that also logs them through syslog has more copies).
balancer_changes() {
  host_run lb journalctl -u haproxy.service --no-pager -o short-unix |
    awk '/Server greeting\/s[0-9] is (DOWN|UP)/ {
      line = $0; sub(/^[^ ]+ [^ ]+ [^ ]+ /, "", line); sub(/^\[WARNING\] +\([0-9]+\) : /, "", line)
      key = int($1) " " line
      if (!seen[key]++) print $1, line }'
}

# first_down_after NAMES T0_MS: milliseconds from T0_MS to the balancer's
# first "is DOWN" of one of the servers after it, by its journal; "none"
# if there is none.
first_down_after() {
  balancer_changes | awk -v names=" $1 " -v t0="$2" '
    { split($3, p, "/"); name = p[2] }
    $4 == "is" && $5 ~ /^DOWN/ && index(names, " " name " ") && $1 * 1000 >= t0 {
      printf "%d\n", $1 * 1000 - t0; found = 1; exit }
    END { if (!found) print "none" }'
}

wait_until 60 all_in_state "s1 s2 s3 s4 s5 s6" '^UP$' ||
  fail "the instances did not come up at the balancer: $(api 'show stat' | cut -d, -f1,2,18)"

# The load: batches of exchanges, one after another, from the balancer
# host's address to its port 8080, each batch's line appended to a file.
batch=300
concurrency=16
start_load() {
  load_out=$work/load.$1
  : >"$load_out"
  rm -f "$work/stop"
  (
    while [[ ! -e $work/stop ]]; do
      host_net lb "$load" -a 192.0.2.10 8080 "$concurrency" "$batch" >>"$load_out" 2>&1 || true
    done
  ) &
  load_pid=$!
}
batches_done() { grep -c '^exchanges=' "$load_out" || true; }
batches_at_least() { (($(batches_done) >= $1)); }
wait_batches() {
  wait_until 180 batches_at_least $(($(batches_done) + $1)) || fail "the load stopped: $(tail -n 3 "$load_out")"
}
# stop_load: ends the loop after its running batch; sets exchanges, failed.
stop_load() {
  touch "$work/stop"
  wait "$load_pid" || true
  load_pid=
  read -r exchanges failed < <(awk '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      e += v["exchanges"]; f += v["failed"] }
    END { print e + 0, f + 0 }' "$load_out")
  grep -v '^exchanges=' "$load_out" | head -n 5 >&2 || true
}

results=()

# The rolling restart of every instance, step by step as documented.
start_load rolling
wait_batches 1
rolling_began=$SECONDS
for host in "${servers[@]}"; do
  read -r -a pair <<<"${names[$host]}"
  for k in 0 1; do
    name=${pair[k]}
    port=$((8081 + k))
    [[ -z $(api "set server greeting/$name state drain") ]] || fail "the runtime API refused to drain $name"
    wait_until 60 no_sessions "$name" || fail "$name kept its sessions"
    host_run "$host" systemctl restart "greeting-server@$port.service"
    api "set server greeting/$name state ready" >/dev/null
    wait_until 30 all_in_state "$name" '^UP$' || fail "$name did not come back: $(stat "$name" status)"
  done
done
rolling_s=$((SECONDS - rolling_began))
wait_batches 1
stop_load
echo "figure rolling: exchanges=$exchanges failed=$failed instances=6 seconds=$rolling_s"
((failed == 0)) || fail "the rolling restart lost $failed exchanges"
results+=("rolling restart | $exchanges | $failed | 0 | - | 6 instances in ${rolling_s} s")

# fault NAME HOST NAMES FAULT RESTORE: one fault phase on HOST, whose
# servers at the balancer are NAMES; FAULT and RESTORE are commands.
fault() {
  local phase=$1 host=$2 affected=$3 cause=$4 restore=$5
  local scur0 stot0 stot1 bound t0 fault_ms down_ms=none journal_down_ms back=no total_back
  start_load "$phase"
  wait_batches 1
  # Every session that can be in flight on the host when the fault comes:
  # those open just before it, and those begun until just after it.
  scur0=$(sum "$affected" scur)
  stot0=$(sum "$affected" stot)
  t0=$(now_ms)
  eval "$cause"
  # How long the fault took to apply (a power-off waits for the container
  # to end): the balancer may mark the host down meanwhile.
  fault_ms=$(($(now_ms) - t0))
  stot1=$(sum "$affected" stot)
  bound=$((scur0 + stot1 - stot0))
  if wait_until 10 all_in_state "$affected" '^DOWN'; then
    down_ms=$(($(now_ms) - t0))
  fi
  journal_down_ms=$(first_down_after "$affected" "$t0")
  wait_batches 1
  eval "$restore"
  wait_until 120 all_in_state "$affected" '^UP$' || fail "$phase: $affected not up again: $(stat "$affected" status)"
  total_back=$(sum "$affected" stot)
  # Back in the rotation: each of its instances takes new sessions.
  wait_batches 1
  if wait_until 60 sessions_above "$affected" "$total_back"; then back=yes; fi
  stop_load
  echo "figure $phase: exchanges=$exchanges failed=$failed in_flight_bound=$bound" \
    "marked_down_ms=$journal_down_ms api_saw_down_ms=$down_ms fault_applied_ms=$fault_ms back_in_rotation=$back"
  results+=("$phase | $exchanges | $failed | $bound | $journal_down_ms (API: $down_ms; fault applied in $fault_ms) | back: $back")
  ((failed <= bound)) || fail "$phase: $failed exchanges failed, more than the $bound in flight on $host"
  [[ $back == yes ]] || fail "$phase: $host took no traffic after it returned"
}

nft_table=hostsfault
fault reset srv1 "s1" \
  "host_run srv1 nft add table inet $nft_table \; add chain inet $nft_table in '{ type filter hook input priority 0; }' \; add rule inet $nft_table in tcp dport 8081 reject with tcp reset" \
  "host_run srv1 nft delete table inet $nft_table"
fault drop srv2 "s3 s4" \
  "host_run srv2 nft add table inet $nft_table \; add chain inet $nft_table in '{ type filter hook input priority 0; policy drop; }'" \
  "host_run srv2 nft delete table inet $nft_table"
fault slow srv3 "s5 s6" "host_cpu_quota srv3 10" "host_cpu_quota srv3 max"
fault kill srv1 "s1 s2" "host_kill srv1" "host_start srv1"

# The balancer logs each state change to the journal, through the /dev/log
# that haproxy.service binds into its chroot.
changes=$(balancer_changes)
echo "$changes"
grep -q 'Server greeting/s1 is DOWN' <<<"$changes" || fail "no state change of s1 in the balancer's journal"
echo "phase | exchanges | failed | in flight on the host (bound) | marked down after (ms) | after"
printf '%s\n' "${results[@]}"
echo "figure hosts_label_seconds=$((SECONDS - started_at))"
