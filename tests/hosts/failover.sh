#!/usr/bin/env bash
# Two balancer hosts that share a floating address with keepalived, in
# front of two server hosts with two instances each, every host a systemd
# booted in a container of its own (tests/hosts/lib.sh); a client machine
# (a network namespace on the same bridge) reaches the service only at the
# floating address. The balancers are set up as docs/cluster.md writes it,
# from the package's example files, on hosts that have haproxy, keepalived
# and socat but not the package; they talk VRRP over a link of their own
# (eth1), and a third machine on the clients' network plays the attacker.
# The instances' administrative state is set on their own hosts, through
# the agent (greeting-agent.socket), never on a balancer.
#   access    a client's direct connection to an instance gets nowhere
#             (the example nftables ruleset on the server hosts), through
#             the floating address it is served; a server host's agent
#             answers a balancer "ready" for a port with no state set, and
#             nothing for anything but a port, and the client gets no
#             connection to it
#   metrics   the Prometheus exporter on the balancer's loopback counts the
#             exchanges made, the stats page answers there and not from the
#             clients' network; sessions that went well are not logged, one
#             that failed (every instance set to maint on its host) is
#   reload    s1 set to maint and s3 to drain on their hosts: both
#             balancers follow; systemctl reload haproxy.service twice
#             under load loses no exchange, and the states stay; keepalived
#             changed master only once, at the start, while both balancers
#             were healthy
#   forged    under load, the third machine sends adverts of priority 255
#             with the other balancer's source address, on the clients'
#             network and towards its dedicated-link address: the address
#             stays, no exchange fails, the holder's filter dropped them;
#             at the end, the control: the same adverts sent over the
#             dedicated link (what the clients' network could do while
#             VRRP ran there) move it
#   stop      systemctl stop haproxy.service on the active balancer
#   cut       the active balancer cut off (nftables drops every packet on
#             both its links)
#   kill      SIGKILL to HAProxy's master on the active balancer: systemd
#             restarts HAProxy, and keepalived runs again with nothing
#             done by hand (haproxy-keepalived.conf, Upholds=)
#   off       the active balancer powered off: after "kill", the other one,
#             so that the address goes back to the balancer whose HAProxy
#             was killed; then once more, the balancer that took it
# s1 in maint and s3 drained stay so on both balancers through every fault
# and return, each return's first reading included; set ready on their
# hosts at the end, both balancers follow.
#   limit     the instances' per-source limit across a failover: at -s 4,
#             the client machine holds 4 silent connections on each
#             instance through the balancer that has the address, and its
#             next one is closed by an instance without a greeting; that
#             balancer is cut off (its HAProxy, and so its connections to
#             the instances, live on) and the other takes the address: the
#             client's next connection, through it, is closed by an
#             instance too, with the instance's report in its journal,
#             while a second client machine is served
# Each fault under load, then the host comes back. For each: the exchanges
# that failed (at most those in flight on the balancer that lost the
# address: the load's concurrency, once per move of the address), the time
# until the floating address served a client again (a probe making one
# exchange at a time), and where the address is once the host is back
# (with nopreempt it stays where it went). Prints a line per phase
# ("figure ...") and the time the whole run took.
# Usage: failover.sh BUILD_DIR   (exits 77 when it cannot run here)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/hosts/lib.sh
source "$source_dir/tests/hosts/lib.sh"
build_dir=$(cd "$1" && pwd)
load=$build_dir/bench/greeting_load
client=$build_dir/socket/client
started_at=$SECONDS

((EUID == 0)) || skip "needs root (containers, namespaces, cgroups)"
for tool in systemd-nspawn nsenter haproxy socat nft keepalived curl python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -x $load && -x $client ]] || fail "build $load and $client first"

deb_dir=$(mktemp -d "${TMPDIR:-/tmp}/hosts-failover-deb.XXXXXX")
bg_pids=()
# The load and probe loops are this script's; the harness removes the rest.
# shellcheck disable=SC2317  # run by the EXIT trap
finish() {
  local pid
  for pid in "${bg_pids[@]}"; do
    kill_tree "$pid"
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$deb_dir"
  hosts_cleanup
}
trap finish EXIT
LINTIAN=no bash "$source_dir/scripts/build-package.sh" "$deb_dir" >/dev/null
hosts_init "$deb_dir"
# hosts_init sets its own traps; this one removes the test's part too.
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
work=$(mktemp -d -p "$deb_dir" run.XXXXXX)

vip=192.0.2.10
declare -A lb_addr=([lb1]=192.0.2.21 [lb2]=192.0.2.22)
servers=(srv1 srv2)
all_names="s1 s2 s3 s4"
concurrency=16
batch=1000

host_up srv1 192.0.2.11 2001:db8::11
host_up srv2 192.0.2.12 2001:db8::12
host_up lb1 "${lb_addr[lb1]}" 2001:db8::21
host_up lb2 "${lb_addr[lb2]}" 2001:db8::22
host_net_up cl 192.0.2.50 2001:db8::50
host_net_up cl2 192.0.2.51 2001:db8::51
host_net_up evil 192.0.2.70 2001:db8::70
# The balancers' own link for VRRP; the attacker reaches the balancers'
# addresses on it through lb1's clients' side only.
host_wire lb1 lb2 eth1 198.51.100.21 198.51.100.22
host_net evil ip route add 198.51.100.0/24 via "${lb_addr[lb1]}"
echo "hosts up after $((SECONDS - started_at)) s"

# The server hosts: instances that trust the balancers' PROXY headers (by
# the balancers' own addresses), open to the balancers only.
trust="-p ${lb_addr[lb1]} -p ${lb_addr[lb2]} -p 2001:db8::21 -p 2001:db8::22"
for host in "${servers[@]}"; do
  host_run "$host" sh -c "echo 'GREETING_SERVER_OPTIONS=\"$trust\"' >/etc/default/greeting-server"
  host_run "$host" cp /usr/share/doc/greeting/examples/greeting-instances.nft /etc/greeting-instances.nft
  host_run "$host" sh -c "echo 'include \"/etc/greeting-instances.nft\"' >>/etc/nftables.conf"
  host_run "$host" systemctl -q enable nftables.service
  host_run "$host" systemctl restart nftables.service
  host_run "$host" systemctl -q enable --now greeting-server@8081.socket greeting-server@8082.socket \
    greeting-agent.socket
done

# The balancer hosts: without the package, the example files taken from
# it, step by step as docs/cluster.md writes them (tests/hosts/lib.sh).
setup_balancer() { host_balancer_setup "$1" || fail "$1: see above"; }

# api LB COMMAND: a runtime API command on the balancer host LB.
api() {
  host_run "$1" sh -c "echo \"$2\" | socat stdio /run/haproxy/admin.sock"
}

# stat LB NAMES FIELD: the servers' FIELD of "show stat", one line per
# server, in the order of NAMES; NAMES may be FRONTEND (of greeting_in).
stat() {
  api "$1" "show stat" | awk -F, -v names="$2" -v field="$3" '
    /^# / { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == "greeting" || ($1 == "greeting_in" && $2 == "FRONTEND") { value[$2] = $col[field] }
    END { n = split(names, list, " "); for (i = 1; i <= n; i++) print value[list[i]] }'
}

# all_in_state LB NAMES PATTERN: true when every server's status matches.
all_in_state() {
  local s
  while read -r s; do [[ $s =~ $3 ]] || return 1; done < <(stat "$1" "$2" status)
}

# set_state HOST PORT STATE: the operator's one command on a server host.
set_state() {
  host_run "$1" sh -c "echo $3 >/var/lib/greeting-agent/$2"
}
# The states set on the hosts from the reload phase on, s1 and s3 by their
# agents: states_kept LB is true when LB shows them (the agent's drain is
# "DRAIN (agent)").
kept_states="^MAINT ^UP$ ^DRAIN ^UP$"
states_kept() {
  local -a want
  read -r -a want <<<"$kept_states"
  local i=0 s
  while read -r s; do
    [[ $s =~ ${want[i]} ]] || return 1
    i=$((i + 1))
  done < <(stat "$1" "$all_names" status)
  ((i == 4))
}
states_of() { stat "$1" "$all_names" status | tr '\n' ','; }

now_ms() { date +%s%3N; }

# holds LB: true when the balancer host is up and has the floating address.
holds() {
  [[ -n ${hosts_leader[$1]:-} && $(host_net "$1" ip -4 -o addr show dev eth0) == *" $vip/"* ]]
}
# holder: the balancer that has the floating address, or "none" (or both).
holder() {
  local lb found=()
  for lb in lb1 lb2; do holds "$lb" && found+=("$lb"); done
  ((${#found[@]} == 1)) && echo "${found[0]}" || echo "none"
}
holder_is() { [[ $(holder) == "$1" ]]; }

# masters LB: how often keepalived on LB became master since it started.
masters() {
  host_run "$1" journalctl -u keepalived.service -b --no-pager -q | grep -c 'Entering MASTER STATE' || true
}

# exchange_direct ADDR PORT: one exchange from the client machine, given
# up after 3 s; its output.
exchange_direct() {
  host_net cl timeout 3 "$client" "$1" "$2" hello 2>&1 || true
}

# The load: batches of exchanges from the client machine to the floating
# address, one after another, each batch's line appended to a file. The
# probe: one exchange at a time, each given 0.3 s, a line per try:
# "START_MS END_MS ok|fail".
start_load() {
  load_out=$work/load.$1
  probe_out=$work/probe.$1
  : >"$load_out"
  : >"$probe_out"
  rm -f "$work/stop"
  (
    while [[ ! -e $work/stop ]]; do
      host_net cl "$load" -a "$vip" 8080 "$concurrency" "$batch" >>"$load_out" 2>&1 || true
    done
  ) &
  bg_pids+=($!)
  # shellcheck disable=SC2016 # the inner script's own variables
  host_net cl bash -c '
    while [[ ! -e $3 ]]; do
      t0=$(date +%s%3N)
      if [[ $(timeout 0.3 "$1" "$2" 8080 hello 2>/dev/null) == *"howdy there!"* ]]; then r=ok; else r=fail; fi
      echo "$t0 $(date +%s%3N) $r"
      sleep 0.02
    done' probe "$client" "$vip" "$work/stop" >>"$probe_out" &
  bg_pids+=($!)
}
batches_done() { grep -c '^exchanges=' "$load_out" || true; }
batches_at_least() { (($(batches_done) >= $1)); }
wait_batches() {
  wait_until 180 batches_at_least $(($(batches_done) + $1)) || fail "the load stopped: $(tail -n 3 "$load_out")"
}
# stop_load: ends the loops after their running batch; sets exchanges,
# failed, and rate (exchanges a second over the batches).
stop_load() {
  local pid
  touch "$work/stop"
  for pid in "${bg_pids[@]}"; do wait "$pid" || true; done
  bg_pids=()
  read -r exchanges failed rate < <(awk '
    { for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
      e += v["exchanges"]; f += v["failed"]; t += v["seconds"] }
    END { printf "%d %d %d\n", e, f, (t > 0 ? e / t : 0) }' "$load_out")
  grep -v '^exchanges=' "$load_out" | head -n 5 >&2 || true
}
# losses PHASE: what the balancers and the instances said of lost
# exchanges (each balancer's last error lines, the instances' warnings),
# for the failure message of PHASE.
losses() {
  local host
  for host in lb1 lb2; do
    echo "$1: $host's last errors:" >&2
    host_run "$host" journalctl -u haproxy.service --no-pager -q -g 'greeting_in' | tail -n 5 >&2 || true
  done
  for host in "${servers[@]}"; do
    echo "$1: $host's instances' warnings:" >&2
    host_run "$host" journalctl -u 'greeting-server@*' -p warning --no-pager -q | tail -n 5 >&2 || true
  done
}

# served_again_ms T0_MS T1_MS: the outage that the probe saw, from the
# start of its first failed try that ended after T0_MS (the fault began;
# no earlier than that) to the end of the first good try after its last
# failed one, counting the tries up to the first good one begun after
# T1_MS (the other balancer held the address). 0 when no try failed: the
# move was shorter than a try. "none" while no good try has begun after
# T1_MS. Measured from the failures, not from T0_MS, because on a quick
# machine a try begun just after T0_MS is served before the fault takes
# hold.
served_again_ms() {
  awk -v t0="$1" -v t1="$2" '
    $2 < t0 { next }
    $3 == "fail" { if (failed++ == 0) from = ($1 > t0 ? $1 : t0); pending = 1; next }
    $3 == "ok" {
      if (pending) { back = $2; pending = 0 }
      if ($1 >= t1) { done = 1; exit }
    }
    END { if (!done) print "none"; else if (!failed) print 0; else print back - from }' "$probe_out"
}
# probes_failed_after T0_MS: the probes begun after T0_MS that failed.
probes_failed_after() {
  awk -v t0="$1" '$1 >= t0 && $3 == "fail" { n++ } END { print n + 0 }' "$probe_out"
}
probe_ok_after() {
  [[ $(served_again_ms "$1" "$1") != none ]]
}

results=()

setup_balancer lb1
wait_until 60 holder_is lb1 || fail "lb1 did not take the floating address: $(holder)"
setup_balancer lb2
for lb in lb1 lb2; do
  wait_until 60 all_in_state "$lb" "$all_names" '^UP$' ||
    fail "$lb: the instances did not come up: $(api "$lb" 'show stat' | cut -d, -f1,2,18)"
done
echo "balancers set up after $((SECONDS - started_at)) s; the address is on $(holder)"

# The instances take no client but the balancers.
for addr in 192.0.2.11 192.0.2.12; do
  got=$(exchange_direct "$addr" 8081)
  [[ $got != *"howdy there!"* ]] || fail "a client was served directly by $addr:8081"
done
got=$(exchange_direct "$vip" 8080)
[[ $got == *"GOT: howdy there!" ]] || fail "the floating address did not serve: $got"
echo "figure access: direct to an instance: $(exchange_direct 192.0.2.11 8082 | tail -n 1); floating address: served"
# The agent on a server host: a table of what a balancer may send and what
# it gets back (s1's host, no state file yet: "ready"); the client machine
# gets no connection to it at all.
agent_ask() {
  # shellcheck disable=SC2016 # the inner shell's own arguments
  host_net "$1" timeout 5 bash -c 'exec 3<>/dev/tcp/192.0.2.11/8100 || exit 1
    printf "%b" "$1" >&3
    cat <&3' agent "$2" 2>/dev/null || echo "(no connection)"
}
while IFS='|' read -r sent want; do
  got=$(agent_ask lb1 "$sent" | tr -d '\n')
  [[ $got == "$want" ]] || fail "the agent, sent '$sent': '$got', not '$want'"
done <<'CASES'
8081\n|ready
8082\n|ready
08081\n|ready
../../../etc/passwd\n|
8081/../8082\n|
123456\n|
8081 drain\n|
|
CASES
[[ $(agent_ask cl '8081\n') == "(no connection)" ]] || fail "the client machine reached a server host's agent"
echo "figure agent: 8 requests answered as they should; the client machine gets no connection"

# Metrics: the exporter counts exactly the exchanges made; nothing else
# runs through the balancer meanwhile (health checks are not sessions).
metric() {
  host_run lb1 curl -sf http://127.0.0.1:8404/metrics | awk -v name="$1" -v labels="$2" '
    index($0, name "{") == 1 && index($0, labels) { s += $2 } END { print s + 0 }'
}
fe0=$(metric haproxy_frontend_sessions_total 'proxy="greeting_in"')
be0=$(metric haproxy_server_sessions_total 'proxy="greeting",')
logged0=$(host_run lb1 journalctl -u haproxy.service --no-pager -q | grep -c 'greeting_in' || true)
made=200
host_net cl "$load" -a "$vip" 8080 4 "$made" | grep -q ' failed=0$' || fail "exchanges failed before any fault"
fe1=$(metric haproxy_frontend_sessions_total 'proxy="greeting_in"')
be1=$(metric haproxy_server_sessions_total 'proxy="greeting",')
echo "figure metrics: exchanges=$made frontend_sessions=$((fe1 - fe0)) server_sessions=$((be1 - be0))"
((fe1 - fe0 == made && be1 - be0 == made)) ||
  fail "the exporter counted $((fe1 - fe0)) sessions at the frontend and $((be1 - be0)) at the servers for $made exchanges"
page=$(host_run lb1 curl -sf http://127.0.0.1:8404/) || true
[[ $page == *greeting_in* ]] || fail "no stats page on the balancer's loopback"
! host_net cl curl -sf --max-time 3 "http://${lb_addr[lb1]}:8404/metrics" >/dev/null ||
  fail "the metrics answer on the balancer's own address"
! host_net cl curl -sf --max-time 3 "http://$vip:8404/metrics" >/dev/null ||
  fail "the metrics answer on the floating address"
# Logs: the 200 went well, none logged; one with no instance to go to is.
logged1=$(host_run lb1 journalctl -u haproxy.service --no-pager -q | grep -c 'greeting_in' || true)
((logged1 == logged0)) || fail "$((logged1 - logged0)) lines logged for exchanges that went well"
for host in "${servers[@]}"; do for port in 8081 8082; do set_state "$host" "$port" maint; done; done
wait_until 10 all_in_state lb1 "$all_names" '^MAINT' || fail "lb1 did not follow the agents' maint: $(states_of lb1)"
# Each state change once in the journal.
maint_lines() {
  host_run lb1 journalctl -u haproxy.service --no-pager -q | grep -c 'Server greeting/s1 is going DOWN for maintenance' || true
}
maint_logged() { (($(maint_lines) >= 1)); }
wait_until 10 maint_logged || fail "s1's maint was not logged"
sleep 1
(($(maint_lines) == 1)) || fail "s1's maint was logged $(maint_lines) times"
exchange_direct "$vip" 8080 >/dev/null
for host in "${servers[@]}"; do for port in 8081 8082; do set_state "$host" "$port" ready; done; done
wait_until 30 all_in_state lb1 "$all_names" '^UP$' || fail "the instances did not come back from maint: $(states_of lb1)"
logged() { (($(host_run lb1 journalctl -u haproxy.service --no-pager -q | grep -c 'greeting_in greeting/<NOSRV>') >= 1)); }
wait_until 10 logged || fail "a session with no instance was not logged"
echo "figure logging: $((logged1 - logged0)) lines for $made good exchanges; the failed one logged; a state change logged once"

# Reloads under load, with s1 in maint and s3 drained on their hosts. Both
# balancers follow the agents (asked every second) within a few seconds.
start_load reload
wait_batches 1
t0=$(now_ms)
set_state srv1 8081 maint
set_state srv2 8081 drain
for lb in lb1 lb2; do
  wait_until 10 states_kept "$lb" || fail "$lb did not follow the hosts' states: $(states_of "$lb")"
done
followed_ms=$(($(now_ms) - t0))
for i in 1 2; do
  host_run lb1 systemctl reload haproxy.service
  states_kept lb1 || fail "just after reload $i: $(states_of lb1)"
  wait_batches 1
  states_kept lb1 || fail "after reload $i: $(states_of lb1)"
done
stop_load
echo "figure reload: exchanges=$exchanges failed=$failed rate=$rate reloads=2 states_kept=yes" \
  "both_followed_ms=$followed_ms holder=$(holder)"
((failed == 0)) || { losses reload; fail "the reloads lost $failed exchanges"; }
holder_is lb1 || fail "the address moved during the reloads: $(holder)"
# No flapping: both balancers healthy all along, the address never moved.
[[ "$(masters lb1) $(masters lb2)" == "1 0" ]] ||
  fail "keepalived changed masters while both were healthy: lb1 $(masters lb1), lb2 $(masters lb2) times"
results+=("reload x2 | $exchanges | $failed | 0 | - | - | states followed on both in $followed_ms ms and kept; address stayed on lb1")

# forge SRC DST COUNT [HOST]: adverts of priority 255 for the floating
# address, from the attacker (or HOST), 5 a second.
forge() {
  host_net "${4:-evil}" python3 "$source_dir/tests/hosts/vrrp_advert.py" "$1" "$2" 10 255 "$vip" "$3" 0.2
}
# dropped LB: the adverts that LB's filter dropped so far.
dropped() {
  host_run "$1" nft list table inet vrrp_link | awk '/l4proto vrrp counter/ { for (i = 1; i < NF; i++) if ($i == "packets") print $(i + 1) }'
}
start_load forged
wait_batches 1
drop0=$(dropped lb1)
masters0="$(masters lb1) $(masters lb2)"
# As the other balancer on the clients' network, and towards lb1's address
# on the dedicated link, through lb1's clients' side; 3 s each.
forge "${lb_addr[lb2]}" "${lb_addr[lb1]}" 15
forge 198.51.100.22 198.51.100.21 15
sleep 1
wait_batches 1
stop_load
forged_dropped=$(($(dropped lb1) - drop0))
echo "figure forged: exchanges=$exchanges failed=$failed adverts_sent=30 dropped_by_filter=$forged_dropped" \
  "holder=$(holder) masters=$(masters lb1),$(masters lb2)"
((forged_dropped >= 30)) || fail "lb1's filter dropped $forged_dropped of the 30 forged adverts"
holder_is lb1 || fail "a forged advert moved the address: $(holder)"
[[ "$(masters lb1) $(masters lb2)" == "$masters0" ]] || fail "keepalived changed masters under the forged adverts"
((failed == 0)) || { losses forged; fail "$failed exchanges failed under the forged adverts"; }
results+=("forged adverts x30 | $exchanges | $failed | 0 | - | - | address stayed on lb1, $forged_dropped dropped by the filter")

# fault PHASE: one fault of the balancer that holds the address:
# cause_PHASE LB, then restore_PHASE LB.
fault() {
  local phase=$1 lost other scur0 t0 t1 served probes_failed moves bound after
  lost=$(holder)
  [[ $lost != none ]] || fail "$phase: no balancer holds the address"
  other=lb1
  [[ $lost == lb1 ]] && other=lb2
  start_load "$phase"
  wait_batches 1
  # A batch has just ended: the next one is under way a moment later.
  sleep 0.3
  scur0=$(stat "$lost" FRONTEND scur)
  t0=$(now_ms)
  "cause_$phase" "$lost"
  wait_until 60 holds "$other" || fail "$phase: $other did not take the address"
  t1=$(now_ms)
  wait_until 60 probe_ok_after "$t1" || fail "$phase: the floating address did not serve again"
  served=$(served_again_ms "$t0" "$t1")
  probes_failed=$(probes_failed_after "$t0")
  wait_batches 1
  back_from=$SECONDS
  "restore_$phase" "$lost"
  # Back: its keepalived runs again, as a backup, or as master if it took
  # the address back.
  # Until its first answers from the agents (a second at most), a
  # balancer whose HAProxy starts shows every instance UP; it must not
  # hold the address meanwhile. (A cut balancer's HAProxy ran on, and it
  # held the address all along, unheard.)
  first=$(states_of "$lost" 2>/dev/null || true)
  if [[ $phase != cut ]] && ! states_kept "$lost" && holds "$lost"; then
    fail "$phase: $lost holds the address with the instances' states not yet followed: $first"
  fi
  wait_until 120 states_kept "$lost" || fail "$phase: $lost's instances not back as set: $(states_of "$lost")"
  wait_until 60 host_run "$lost" systemctl is-active --quiet keepalived.service ||
    fail "$phase: keepalived not running again on $lost"
  back_s=$((SECONDS - back_from))
  states_kept "$other" || fail "$phase: $other's instances not as set: $(states_of "$other")"
  sleep 2
  wait_batches 1
  stop_load
  after=$(holder)
  moves=1
  [[ $after == "$other" ]] || moves=2
  bound=$((concurrency * moves))
  # A crash hands nothing over: until the address has moved, a client that
  # connects to it meets the dead HAProxy's closed port, once each.
  [[ $phase == kill ]] && bound=$((bound + concurrency))
  echo "figure $phase: exchanges=$exchanges failed=$failed in_flight_bound=$bound frontend_sessions_before=$scur0" \
    "served_again_ms=$served probes_failed=$probes_failed lost=$lost after_return=$after" \
    "back_with_keepalived_s=$back_s first_states_on_return=$first"
  results+=("$phase | $exchanges | $failed | $bound ($scur0 open) | $served | $probes_failed | address on $after after $lost returned (in $back_s s); its first reading $first")
  ((failed <= bound)) || { losses "$phase"; fail "$phase: $failed exchanges failed, more than the $bound in flight on $lost"; }
  [[ $after != none ]] || fail "$phase: no single balancer holds the address after the return"
}

# keepalived leaves with haproxy (keepalived-haproxy.conf), and comes back
# with it (haproxy-keepalived.conf).
cause_stop() { host_run "$1" systemctl stop haproxy.service; }
restore_stop() { host_run "$1" systemctl start haproxy.service; }
# Both keepalived then hold the address for a while, each unheard by the
# other; when the links are back, one gives it up. ARP too is dropped, so
# that the cut host answers no one for the address.
cause_cut() {
  host_run "$1" nft "add table netdev cut;
    add chain netdev cut in0 { type filter hook ingress device eth0 priority 0; policy drop; };
    add chain netdev cut out0 { type filter hook egress device eth0 priority 0; policy drop; };
    add chain netdev cut in1 { type filter hook ingress device eth1 priority 0; policy drop; };
    add chain netdev cut out1 { type filter hook egress device eth1 priority 0; policy drop; }"
}
restore_cut() { host_run "$1" nft delete table netdev cut; }
# A power-off leaves the host's network namespace as it was, the address
# included, which a machine without power loses: it goes before the host
# boots again.
cause_off() { host_kill "$1"; }
restore_off() {
  host_net "$1" ip addr del "$vip/24" dev eth0 2>/dev/null || true
  host_start "$1"
}
# HAProxy's master killed: systemd restarts HAProxy (Restart=always), and
# keepalived, stopped with it (BindsTo=), is started again (Upholds=):
# nothing is done by hand.
mono_us() { python3 -c 'import time; print(time.monotonic_ns() // 1000)'; }
cause_kill() {
  # The hosts share this machine's monotonic clock, which systemd stamps
  # its units' changes with.
  killed_at=$(mono_us)
  # shellcheck disable=SC2016 # the host's shell expands it
  host_run "$1" sh -c 'kill -KILL "$(systemctl show -P MainPID haproxy.service)"'
}
# Nothing by hand: keepalived is already back, or comes back, by itself.
restore_kill() {
  wait_until 60 host_run "$1" systemctl is-active --quiet keepalived.service ||
    fail "kill: keepalived not running again on $1"
  # When it started again, from its unit's own timestamp.
  local started_us last
  started_us=$(host_run "$1" systemctl show -P ActiveEnterTimestampMonotonic keepalived.service)
  last=$(host_run "$1" journalctl -u keepalived.service -b --no-pager -q -g 'Entering [A-Z]+ STATE' | tail -n 1)
  echo "figure kill_keepalived_back: keepalived active again on $1 $(((started_us - killed_at) / 1000)) ms" \
    "after the kill, now ${last##*Entering }"
}
for phase in stop cut kill off off; do fault "$phase"; done

# Back to ready on the hosts: both balancers follow.
set_state srv1 8081 ready
set_state srv2 8081 ready
for lb in lb1 lb2; do
  wait_until 10 all_in_state "$lb" "$all_names" '^UP$' || fail "$lb did not follow the hosts' ready: $(states_of "$lb")"
done

# The per-source limit on the instances, across a failover. With -s 4,
# the client machine holds 4 silent connections on each of the 4 instances
# through the balancer that has the address: it is at its limit on every
# one. That balancer is then cut off, which leaves its HAProxy running and
# its connections to the instances open (they end at the server's 30 s
# receive limit), and the other takes the address.
per_source=4
limit_from=$SECONDS
silent() { host_net "$1" python3 "$source_dir/tests/hosts/silent_clients.py" "${@:2}"; }
for host in "${servers[@]}"; do
  host_run "$host" sh -c "echo 'GREETING_SERVER_OPTIONS=\"$trust -s $per_source\"' >/etc/default/greeting-server"
  host_run "$host" systemctl restart greeting-server@8081.service greeting-server@8082.service
done
lost=$(holder)
[[ $lost != none ]] || fail "limit: no balancer holds the address"
other=lb1
[[ $lost == lb1 ]] && other=lb2
wait_until 30 all_in_state "$lost" "$all_names" '^UP$' || fail "limit: $lost: $(states_of "$lost")"
held_out=$work/held
silent cl hold "$vip" 8080 $((4 * per_source)) >"$held_out" 2>&1 &
bg_pids+=($!)
all_held() { grep -q '^held ' "$held_out"; }
wait_until 60 all_held || fail "limit: the client did not get its connections: $(cat "$held_out")"
limit_t0=$SECONDS
on_each=$(stat "$lost" "$all_names" scur | tr '\n' ' ')
[[ $on_each == "4 4 4 4 " ]] || fail "limit: the client's connections on $lost's instances: $on_each"
before_move=$(silent cl first "$vip" 8080)
[[ $before_move == closed ]] || fail "limit: the client's next connection through $lost: $before_move"
# established_from HOST ADDR: the instances' connections on HOST from ADDR.
established_from() {
  host_run "$1" ss -Htn state established '( sport = :8081 or sport = :8082 )' | grep -c "$2" || true
}
cause_cut "$lost"
wait_until 60 holds "$other" || fail "limit: $other did not take the address"
# The clients' network follows the move: the second client machine is
# served through the other balancer.
served_cl2() { [[ $(host_net cl2 timeout 3 "$client" "$vip" 8080 hello 2>&1) == *"GOT: howdy there!" ]]; }
wait_until 60 served_cl2 || fail "limit: the second client is not served through $other"
sessions0=$(stat "$other" FRONTEND stot)
after_move=$(silent cl first "$vip" 8080)
through_other=$(($(stat "$other" FRONTEND stot) - sessions0))
[[ $after_move == closed ]] || fail "limit: the client's next connection through $other: $after_move"
((through_other == 1)) || fail "limit: $through_other sessions at $other for the client's one connection"
served_cl2 || fail "limit: the second client is not served at the client's limit"
# The client's connections through the lost balancer still hold their
# handlers: 8 on each server host, within the servers' 30 s limit.
still_held=$(established_from srv1 "${lb_addr[$lost]}"),$(established_from srv2 "${lb_addr[$lost]}")
elapsed=$((SECONDS - limit_t0))
[[ $still_held == 8,8 ]] || fail "limit: connections from $lost held on the server hosts: $still_held after $elapsed s"
reported() {
  local host
  for host in "${servers[@]}"; do
    host_run "$host" journalctl -u 'greeting-server@*' --no-pager -q -g \
      "192\.0\.2\.50 has $per_source handlers running; its new connections are closed" && return 0
  done
  return 1
}
wait_until 10 reported || fail "limit: no instance reported the client at its limit"
restore_cut "$lost"
kill_tree "${bg_pids[0]}"
wait "${bg_pids[0]}" 2>/dev/null || true
bg_pids=()
one_holder() { [[ $(holder) != none ]]; }
wait_until 60 one_holder || fail "limit: no single balancer holds the address after the cut"
echo "figure limit: per_source=$per_source held=$((4 * per_source)) on_each=${on_each% } via=$lost" \
  "next_via_$lost=$before_move next_via_$other=$after_move second_client=served" \
  "held_on_server_hosts=$still_held within=${elapsed}s phase_s=$((SECONDS - limit_from))"
results+=("limit -s $per_source, $lost cut | - | - | - | - | - | $((4 * per_source)) held through $lost; the next closed through $lost and through $other; another client served")

# The control: the same adverts on the dedicated link, as the balancer
# that does not hold the address, towards the one that does: what any
# host on the clients' network could send while VRRP ran there. No load:
# it moves the address.
holder=$(holder)
from=lb1
[[ $holder == lb1 ]] && from=lb2
declare -A link_addr=([lb1]=198.51.100.21 [lb2]=198.51.100.22)
forge "${link_addr[$from]}" "${link_addr[$holder]}" 5 "$from"
t0=$(now_ms)
wait_until 10 holds "$from" || fail "the control: the adverts on the dedicated link did not move the address ($(holder))"
echo "figure forged_control: 5 adverts on the dedicated link moved the address from $holder to $(holder)" \
  "$(($(now_ms) - t0)) ms after the last"
results+=("control: 5 adverts as $from on the dedicated link | - | - | - | - | - | moved the address from $holder to $(holder)")

echo "phase | exchanges | failed | bound: in flight on the lost balancer | served again after (ms) | probes failed | after the return"
printf '%s\n' "${results[@]}"
echo "figure hosts_label_seconds=$((SECONDS - started_at))"
