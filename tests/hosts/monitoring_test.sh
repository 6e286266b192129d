#!/usr/bin/env bash
# The monitoring of docs/monitoring.md on simulated hosts (tests/hosts/lib.sh):
# two balancers sharing the floating address with keepalived, set up from
# the package's examples as failover.sh does, in front of two server hosts
# with two instances each; node_exporter on all four; a monitoring host
# running Debian's Prometheus, Alertmanager and blackbox exporter with the
# example configuration, its intervals shortened (scrapes and evaluations
# every second, each alert's "for" a few seconds) so that the run takes
# minutes. A client machine makes a light load through the floating address
# meanwhile, one exchange at a time.
#   access    the exporters (node_exporter, HAProxy's) and the instances
#             answer the monitoring host and not the client machine
#   quiet     every target up, both balancers' VRRP state read, no alert
#   FAULT     for each alert, its fault made, the alert firing in
#             Prometheus and received by Alertmanager, and no other alert;
#             then the fault mended and the alert gone from both
# Prints a line per fault ("figure ..."): seconds until the alert fired and
# until it cleared, and the client's exchanges made and lost from the fault
# to the clearing, and the time the whole run took.
# Usage: monitoring_test.sh BUILD_DIR   (exits 77 when it cannot run here)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/hosts/lib.sh
source "$source_dir/tests/hosts/lib.sh"
build_dir=$(cd "$1" && pwd)
client=$build_dir/socket/client
started_at=$SECONDS

((EUID == 0)) || skip "needs root (containers, namespaces, cgroups)"
for tool in systemd-nspawn nsenter haproxy socat nft keepalived curl jq prometheus \
  prometheus-alertmanager prometheus-blackbox-exporter prometheus-node-exporter; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[[ -x $client ]] || fail "build $client first"

deb_dir=$(mktemp -d "${TMPDIR:-/tmp}/hosts-monitoring-deb.XXXXXX")
load_pid=
# The load loop is this script's; the harness removes the rest.
# shellcheck disable=SC2317  # run by the EXIT trap
finish() {
  if [[ -n $load_pid ]]; then
    kill "$load_pid" 2>/dev/null || true
    wait "$load_pid" 2>/dev/null || true
  fi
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
mon=192.0.2.60
declare -A lb_addr=([lb1]=192.0.2.21 [lb2]=192.0.2.22)
examples=/usr/share/doc/greeting/examples

host_up srv1 192.0.2.11 2001:db8::11
host_up srv2 192.0.2.12 2001:db8::12
host_up lb1 "${lb_addr[lb1]}" 2001:db8::21
host_up lb2 "${lb_addr[lb2]}" 2001:db8::22
host_up mon "$mon" 2001:db8::60
host_net_up cl 192.0.2.50 2001:db8::50
# The balancers' own link for VRRP (docs/cluster.md).
host_wire lb1 lb2 eth1 198.51.100.21 198.51.100.22
echo "hosts up after $((SECONDS - started_at)) s"

# node_exporter as docs/monitoring.md installs it, on a host whose package
# examples are under $1.
node_exporter_up() {
  host_run "$1" cp "$2/prometheus-node-exporter.default" /etc/default/prometheus-node-exporter
  host_run "$1" systemctl -q enable --now prometheus-node-exporter.service
}

# The server hosts: instances that trust the balancers' PROXY headers,
# open to the balancers and the monitoring host (whose probes come without
# a header), node_exporter open to the monitoring host.
trust="-p ${lb_addr[lb1]} -p ${lb_addr[lb2]} -p 2001:db8::21 -p 2001:db8::22"
for host in srv1 srv2; do
  host_run "$host" sh -c "echo 'GREETING_SERVER_OPTIONS=\"$trust\"' >/etc/default/greeting-server"
  host_run "$host" cp $examples/greeting-instances.nft /etc/greeting-instances.nft
  host_run "$host" sh -c "echo 'include \"/etc/greeting-instances.nft\"' >>/etc/nftables.conf"
  host_run "$host" systemctl -q enable nftables.service
  host_run "$host" systemctl restart nftables.service
  host_run "$host" systemctl -q enable --now greeting-server@8081.socket greeting-server@8082.socket greeting-agent.socket
  node_exporter_up "$host" $examples
done

# The balancer hosts: set up from the package's examples as docs/cluster.md
# writes it (tests/hosts/lib.sh), with the parts of docs/monitoring.md
# before keepalived starts: its notify script and the exporters' ruleset;
# then node_exporter.
setup_balancer() {
  # shellcheck disable=SC2016 # run by the host's shell
  host_balancer_setup "$1" '
    install -m 755 $examples/vrrp-state.sh /etc/keepalived/vrrp-state.sh
    cp $examples/exporters.nft /etc/greeting-exporters.nft
    echo "include \"/etc/greeting-exporters.nft\"" >>/etc/nftables.conf
    systemctl -q enable nftables.service
    systemctl restart nftables.service' || fail "$1: see above"
  node_exporter_up "$1" /root/greeting$examples
}

# The monitoring host: the examples as docs/monitoring.md installs them,
# with the intervals of this test: scrapes and evaluations every second,
# each alert's "for" 5 s (a minute shipped) or 3 s (30 s shipped), and
# Alertmanager's first notice of a group after a second.
setup_monitoring() {
  host_run mon bash -euo pipefail -c "
    cd $examples
    sed -e 's/^  scrape_interval: 15s/  scrape_interval: 1s\n  scrape_timeout: 1s/' \
      -e 's/^  evaluation_interval: 15s/  evaluation_interval: 1s/' prometheus.yml >/etc/prometheus/prometheus.yml
    sed -e 's/^        for: 1m$/        for: 5s/' -e 's/^        for: 30s$/        for: 3s/' \
      greeting-rules.yml >/etc/prometheus/greeting-rules.yml
    sed 's/^  group_wait: 30s/  group_wait: 1s/' alertmanager.yml >/etc/prometheus/alertmanager.yml
    cp blackbox.yml /etc/prometheus/blackbox.yml
    cp prometheus.default /etc/default/prometheus
    cp prometheus-alertmanager.default /etc/default/prometheus-alertmanager
    cp prometheus-blackbox-exporter.default /etc/default/prometheus-blackbox-exporter
    promtool check config /etc/prometheus/prometheus.yml
    systemctl -q enable --now prometheus-blackbox-exporter.service prometheus-alertmanager.service prometheus.service" \
    >"$work/setup.mon" 2>&1 || fail "mon: the documented set-up failed: $(tail -n 5 "$work/setup.mon")"
}

# wait_until SECONDS COMMAND...: polls COMMAND every 100 ms until it
# succeeds; false at the deadline.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}
now_ms() { date +%s%3N; }

# api LB COMMAND: a runtime API command on the balancer host LB.
api() {
  host_run "$1" sh -c "echo \"$2\" | socat stdio /run/haproxy/admin.sock"
}
holds() { [[ $(host_net "$1" ip -4 -o addr show dev eth0) == *" $vip/"* ]]; }
holder() {
  local lb found=()
  for lb in lb1 lb2; do holds "$lb" && found+=("$lb"); done
  ((${#found[@]} == 1)) && echo "${found[0]}" || echo "none"
}
holder_is() { [[ $(holder) == "$1" ]]; }

# The monitoring host's APIs, on its loopback.
prom() { host_run mon curl -sf --max-time 3 "http://127.0.0.1:9090/api/v1/$1"; }
# firing: the alerts that Prometheus has firing, one line each: the alert's
# labels but severity, sorted.
firing() {
  prom alerts | jq -r '.data.alerts[] | select(.state == "firing") | .labels | del(.severity) |
    to_entries | map("\(.key)=\(.value)") | sort | join(",")' | sort
}
# received: the alerts that Alertmanager holds as active, the same way.
received() {
  host_run mon curl -sf --max-time 3 'http://127.0.0.1:9093/api/v2/alerts?active=true&silenced=false&inhibited=false' |
    jq -r '.[] | .labels | del(.severity) | to_entries | map("\(.key)=\(.value)") | sort | join(",")' | sort
}
none_firing() { [[ -z $(firing) && -z $(received) ]]; }
all_targets_up() {
  local health
  health=$(prom targets | jq -r '[.data.activeTargets[].health] | unique | join(" ")')
  [[ $health == up ]]
}
# vrrp_states: each balancer's VRRP state as Prometheus has it, "lb1=MASTER lb2=BACKUP".
vrrp_states() {
  prom "query?query=greeting_vrrp_state%3D%3D1" | jq -r '[.data.result[].metric | "\(.host)=\(.state)"] | sort | join(" ")'
}
vrrp_read() { [[ $(vrrp_states) == "lb1=MASTER lb2=BACKUP" ]]; }

# The light load: one exchange at a time from the client machine through
# the floating address, each given a second, 20 ms apart: a line per try,
# "START_MS END_MS ok|fail". Started without a function or subshell in
# between ("ip netns exec" becomes the loop's bash), so that load_pid is
# the loop itself; its output, stderr too, goes to the file alone.
load_out=$work/load
start_load() {
  # shellcheck disable=SC2016 # the inner script's own variables
  ip netns exec "$(hosts_ns cl)" bash -c '
    while :; do
      t0=$(date +%s%3N)
      if [[ $(timeout 1 "$1" "$2" 8080 hello 2>/dev/null) == *"howdy there!"* ]]; then r=ok; else r=fail; fi
      echo "$t0 $(date +%s%3N) $r"
      sleep 0.02
    done' load "$client" "$vip" >>"$load_out" 2>&1 &
  load_pid=$!
}
# exchanges_between T0_MS T1_MS: "MADE LOST" of the tries begun between.
exchanges_between() {
  awk -v t0="$1" -v t1="$2" '$1 >= t0 && $1 < t1 { n++; if ($3 == "fail") f++ } END { print n + 0, f + 0 }' "$load_out"
}

# fault NAME ALERT LABEL CAUSE... -- MEND...: with no alert firing, runs
# CAUSE, waits until ALERT fires with a label set holding LABEL, in
# Prometheus and in Alertmanager, alone; runs MEND and waits until no
# alert is left. One figure line.
results=()
vrrp_seen=
fault() {
  local name=$1 alert=$2 label=$3 cause=() mend=() t0 t_fired t_received t_mend t_clear got made lost
  shift 3
  while [[ $1 != -- ]]; do cause+=("$1"); shift; done
  shift
  mend=("$@")
  wait_until 60 none_firing || fail "$name: alerts before the fault: $(firing) / $(received)"
  t0=$(now_ms)
  "${cause[@]}" >/dev/null || fail "$name: the fault could not be made"
  # A line of the alert with the label.
  has() { grep -F "alertname=$alert" | grep -qF "$label"; }
  fired() { got=$(firing); has <<<"$got"; }
  wait_until 90 fired || fail "$name: $alert did not fire: firing: $(firing)"
  t_fired=$(now_ms)
  in_alertmanager() { received | has; }
  vrrp_seen=$(vrrp_states)
  wait_until 30 in_alertmanager || fail "$name: Alertmanager did not receive $alert: $(received)"
  t_received=$(now_ms)
  # Alone: the fault is this alert's only.
  got=$(firing)
  [[ $(wc -l <<<"$got") == 1 ]] || fail "$name: other alerts fired too: $got"
  "${mend[@]}" >/dev/null || fail "$name: the fault could not be mended"
  t_mend=$(now_ms)
  wait_until 90 none_firing || fail "$name: $alert did not clear: $(firing) / $(received)"
  t_clear=$(now_ms)
  read -r made lost < <(exchanges_between "$t0" "$t_clear")
  local to_fire to_receive to_clear
  seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 1000 }'; }
  to_fire=$(seconds "$t0" "$t_fired")
  to_receive=$(seconds "$t0" "$t_received")
  to_clear=$(seconds "$t_mend" "$t_clear")
  echo "figure $name: alert=$alert seconds_to_fire=$to_fire seconds_to_alertmanager=$to_receive" \
    "seconds_to_clear=$to_clear exchanges=$made lost=$lost vrrp=\"$vrrp_seen\" firing=$got"
  results+=("$name | $alert | $to_fire | $to_receive | $to_clear | $made | $lost")
}

setup_balancer lb1
wait_until 60 holder_is lb1 || fail "lb1 did not take the floating address: $(holder)"
setup_balancer lb2
setup_monitoring
echo "set up after $((SECONDS - started_at)) s; the address is on $(holder)"

# Access: from the monitoring host, yes; from the client machine, no.
for target in 192.0.2.11:9100/metrics 192.0.2.12:9100/metrics 192.0.2.21:9100/metrics 192.0.2.22:9100/metrics \
  192.0.2.21:8404/metrics 192.0.2.22:8404/metrics; do
  host_net mon curl -sf --max-time 3 "http://$target" >/dev/null || fail "the monitoring host does not reach $target"
  ! host_net cl curl -sf --max-time 3 "http://$target" >/dev/null || fail "the client machine reaches $target"
done
! host_net cl curl -sf --max-time 3 "http://$vip:8404/metrics" >/dev/null || fail "the metrics answer at the floating address"
[[ $(host_net mon timeout 3 "$client" 192.0.2.12 8082 hello 2>&1) == *"howdy there!"* ]] ||
  fail "the monitoring host cannot make the exchange with an instance"
[[ $(host_net cl timeout 3 "$client" 192.0.2.12 8082 hello 2>&1) != *"howdy there!"* ]] ||
  fail "the client machine was served by an instance directly"
echo "figure access: exporters and instances reach the monitoring host only"

wait_until 120 all_targets_up || fail "targets not up: $(prom targets | jq -r '.data.activeTargets[] | "\(.scrapeUrl) \(.health) \(.lastError)"')"
wait_until 30 vrrp_read || fail "the balancers' VRRP state is not read: $(vrrp_states)"
wait_until 30 none_firing || fail "alerts with nothing wrong: $(firing) / $(received)"
echo "quiet after $((SECONDS - started_at)) s: every target up, lb1 MASTER, lb2 BACKUP, no alert"
start_load

# The faults, each on the pair as it stands: lb1 holds the address.
refuse() {
  host_run "$1" nft "add table inet fault; add chain inet fault in { type filter hook input priority -10; };
    add rule inet fault in tcp dport 8080 reject with tcp reset"
}
unrefuse() { host_run "$1" nft delete table inet fault; }
deaf() {
  host_run "$1" nft "add table inet fault; add chain inet fault in { type filter hook input priority -10; };
    add rule inet fault in ip protocol vrrp drop"
}
undeaf() { host_run "$1" nft delete table inet fault; }
take_port() {
  host_run srv2 systemd-run -q --unit=port-taker socat -u TCP-LISTEN:8083 /dev/null
  wait_until 10 host_run srv2 sh -c 'ss -Hltn "sport = :8083" | grep -q .'
  ! host_run srv2 systemctl start greeting-server@8083.socket 2>/dev/null
}
free_port() {
  host_run srv2 systemctl stop port-taker.service
  host_run srv2 systemctl start greeting-server@8083.socket
}
fault exchange GreetingExchangeFailing "instance=$vip:8080" refuse lb1 -- unrefuse lb1
fault instance GreetingInstanceDown "instance=192.0.2.11:8082" \
  host_run srv1 systemctl stop greeting-server@8082.socket greeting-server@8082.service -- \
  host_run srv1 systemctl start greeting-server@8082.socket
fault unit GreetingUnitFailed "name=greeting-server@8083.socket" take_port -- free_port
host_run srv2 systemctl stop greeting-server@8083.socket
# keepalived alone held down on lb2: masked, since haproxy.service upholds
# it (docs/cluster.md).
fault no_backup GreetingBalancersNotRedundant "alertname=" host_run lb2 systemctl mask --runtime --now keepalived.service -- \
  host_run lb2 sh -c 'systemctl unmask --runtime keepalived.service && systemctl start keepalived.service'
# keepalived's notify script said so as it stopped.
[[ $vrrp_seen == "lb1=MASTER" || $vrrp_seen == "lb1=MASTER lb2=STOP" ]] ||
  fail "no_backup: the VRRP states were $vrrp_seen"
wait_until 30 vrrp_read || fail "lb2 not BACKUP again: $(vrrp_states)"
fault two_masters GreetingBalancersNotRedundant "alertname=" deaf lb2 -- undeaf lb2
[[ $vrrp_seen == "lb1=MASTER lb2=MASTER" ]] || fail "two_masters: the VRRP states were $vrrp_seen"
wait_until 30 vrrp_read || fail "not one MASTER and one BACKUP again: $(vrrp_states)"
fault target GreetingTargetDown "instance=192.0.2.11:9100" \
  host_run srv1 systemctl stop prometheus-node-exporter.service -- \
  host_run srv1 systemctl start prometheus-node-exporter.service
# A drain on one balancer alone, through its runtime API: its agent check
# is taken off first, or the agent's answer would undo it within a second.
fault state_differs GreetingInstanceStateDiffers "server=s3" \
  api lb1 "disable agent greeting/s3; set server greeting/s3 state drain" -- \
  api lb1 "set server greeting/s3 state ready; enable agent greeting/s3"

kill "$load_pid"
wait "$load_pid" 2>/dev/null || true
load_pid=
echo "fault | alert | seconds to fire | to Alertmanager | seconds to clear | exchanges | lost"
printf '%s\n' "${results[@]}"
echo "figure hosts_label_seconds=$((SECONDS - started_at))"
