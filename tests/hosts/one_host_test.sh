#!/usr/bin/env bash
# The units under a real systemd, on one simulated host (tests/hosts/lib.sh)
# with the package built from BUILD_DIR installed:
# - the package installs, with its options file as a conffile;
# - a socket-activated instance greeting-server@PORT starts on its first
#   connection, takes its options from /etc/default/greeting-server, and its
#   progress lines are in the journal under greeting-server@PORT;
# - thousands of exchanges with restarts during the run lose none;
# - a stop cuts off no client in its exchange (one silent when the stop
#   begins still gets its reply), a client arriving during the stop is
#   served by the next run, and systemd finds no left-over process;
# - a rolling restart of every instance under load, and 10 restarts of one
#   in a row, lose nothing and leave every socket listening;
# - the standalone unit serves port 80, and is restarted at once after
#   serving (-r);
# - systemd-analyze security rates every service 1.5 or less in the host;
# - the inetd pair serves, one unit per connection, with the connection
#   line in the journal.
# Every case runs, and the failed ones are listed at the end. The load
# generator and the clients run on this machine in the host's network.
# Exits 77 (skipped) without root or systemd-nspawn; under CI that is a
# failure.
# Usage: one_host_test.sh BUILD_DIR [DEB_DIR]
#   DEB_DIR: a directory with a package greeting_*.deb to test instead of
#   one built from the source tree (BUILD_DIR's client and load generator
#   run either way).
set -euo pipefail

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/hosts/lib.sh
source "$source_dir/tests/hosts/lib.sh"
client=$build_dir/socket/client
load=$build_dir/bench/greeting_load

[[ $(id -u) == 0 ]] || skip "needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (make deps installs systemd-container)"
[[ -x "$client" && -x "$load" ]] || { echo "FAIL: build $client and $load first"; exit 1; }

# The package, built with debhelper from this source tree into the build
# tree (not into the source tree).
if [[ -n "${2:-}" ]]; then
  deb_dir=$2
else
  deb_dir=$build_dir/hosts-package
  rm -rf "$deb_dir"
  LINTIAN=no bash "$source_dir/scripts/build-package.sh" "$deb_dir" >/dev/null
fi

hosts_init "$deb_dir"
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

addr=192.0.2.11
failed=()
started=$SECONDS

in_host() { host_run h1 "$@"; }
active() { [[ "$(in_host systemctl is-active "$1")" == "$2" ]]; }
journal_has() { in_host journalctl --no-pager -q -t "$1" | grep -q -- "$2"; }
listening() { in_host ss -Htln "sport = :$1" | grep -q .; }

# exchange PORT: one exchange from this machine's client; its output. The
# timeouts here and below only keep a lost connection from hanging the test.
exchange() {
  host_net h1 timeout 60 "$client" "$addr" "$1" hello 2>&1
}
expect_exchange() {
  local got
  got=$(exchange "$1") || true
  [[ "$got" == *"GOT: howdy there!" ]] || fail "port $1: $got"
}

# start_load PORT CONCURRENCY EXCHANGES OUT: the load generator in the
# background; its pid in load_pid.
start_load() {
  host_net h1 timeout 600 "$load" -a "$addr" "$1" "$2" "$3" >"$4" 2>&1 &
  load_pid=$!
}
# finish_load OUT: waits for it; true if no exchange failed.
finish_load() {
  local status=0
  wait "$load_pid" || status=$?
  echo "load: $(cat "$1")"
  [[ $status == 0 ]] && grep -q ' failed=0$' "$1"
}

# start_steady_load PORT CONCURRENCY AT_LEAST OUT: runs of 500 exchanges one
# after another in the background until end_steady_load has been called and
# AT_LEAST exchanges are done, so that whatever the test does meanwhile
# happens under load, however fast the machine. Each run's line goes to OUT.
start_steady_load() {
  rm -f "$4" "$4.stop"
  (
    done_count=0
    while [[ ! -e "$4.stop" ]] || ((done_count < $3)); do
      host_net h1 timeout 600 "$load" -a "$addr" "$1" "$2" 500 >>"$4" 2>&1 || echo "run failed" >>"$4"
      done_count=$((done_count + 500))
    done
  ) &
  load_pid=$!
}
# end_steady_load OUT: lets the runs end, waits; true if no exchange of any
# run failed. Prints the total.
end_steady_load() {
  touch "$1.stop"
  wait "$load_pid" || true
  awk '{ for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2) sum[kv[1]] += kv[2] }
       !/^exchanges=/ { bad = 1 }
       END { printf "load: %d runs, exchanges=%d failed=%d%s\n", NR, sum["exchanges"], sum["failed"],
             bad ? " (a run did not complete)" : "" }' "$1"
  ! grep -v '^exchanges=.* failed=0$' "$1"
}

case_package_installs() {
  # dpkg-query's own ${field} syntax, not the shell's.
  # shellcheck disable=SC2016
  local status_format='${Status}' conffiles_format='${Conffiles}'
  [[ "$(in_host dpkg-query -W -f "$status_format" greeting)" == "install ok installed" ]] ||
    fail "dpkg: $(in_host dpkg-query -W -f "$status_format" greeting)"
  local changed
  changed=$(in_host dpkg -V greeting) || fail "dpkg -V: $changed"
  [[ -z "$changed" ]] || fail "dpkg -V: $changed"
  [[ "$(in_host dpkg-query -W -f "$conffiles_format" greeting)" == *"/etc/default/greeting-server "* ]] ||
    fail "no conffile /etc/default/greeting-server"
  local unit
  for unit in greeting-server@.socket greeting-server@.service greeting-server-inetd@.socket \
    greeting-server-inetd@.service greeting-server.socket greeting-server-standalone.service; do
    in_host systemctl cat "$unit" >/dev/null || fail "systemd does not know $unit"
  done
}

# The options file splits into words; instances 8081 to 8084 share it.
case_instance_serves_and_logs() {
  in_host sh -c 'echo GREETING_SERVER_OPTIONS=\"-s 0 -c 100\" >>/etc/default/greeting-server'
  in_host systemctl enable --now greeting-server@{8081..8084}.socket
  active greeting-server@8081.service inactive || fail "the service ran before any connection"
  expect_exchange 8081
  wait_until 30 active greeting-server@8081.service active || fail "not active after a connection"
  local pid args
  pid=$(in_host systemctl show -P MainPID greeting-server@8081.service)
  args=$(in_host cat "/proc/$pid/cmdline" | tr '\0' ' ')
  [[ "$args" == "/usr/bin/server -s 0 -c 100 8081 " ]] || fail "the server runs as: $args"
  wait_until 30 journal_has greeting-server@8081 'child started' ||
    fail "no progress line under greeting-server@8081: $(in_host journalctl --no-pager -u greeting-server@8081)"
  local port
  for port in 8082 8083 8084; do expect_exchange "$port"; done
}

# Restarts while thousands of exchanges run.
case_restarts_under_load_lose_nothing() {
  local out=$hosts_dir/load-restarts i
  start_steady_load 8081 8 6000 "$out"
  wait_until 60 test -s "$out" || fail "the first run of the load did not end"
  for i in 1 2 3; do
    in_host systemctl restart greeting-server@8081.service
    active greeting-server@8081.socket active || fail "socket not listening after restart $i"
  done
  end_steady_load "$out" || fail "exchanges were lost"
}

# silent_client PORT DIR: connects, reads the greeting, writes DIR/connected,
# waits until DIR/go exists, sends "hello" and writes the reply to
# DIR/reply. Runs in the host's network.
silent_client() {
  # shellcheck disable=SC2016 # the inner script's own variables
  host_net h1 bash -c '
    exec 3<>"/dev/tcp/$1/$2" || exit 1
    IFS= read -r -t 20 greeting <&3 || exit 1
    echo "$greeting" >"$3/connected"
    for _ in $(seq 1 300); do [[ -e "$3/go" ]] && break; sleep 0.1; done
    printf hello >&3
    timeout 20 cat <&3 >"$3/reply"' silent "$addr" "$1" "$2" &
}

case_stop_cuts_off_no_client() {
  local dir=$hosts_dir/silent client_pid late_out=$hosts_dir/late
  mkdir -p "$dir"
  expect_exchange 8083
  silent_client 8083 "$dir"
  client_pid=$!
  wait_until 30 test -s "$dir/connected" || fail "the silent client got no greeting"
  in_host systemctl stop --no-block greeting-server@8083.service
  wait_until 30 active greeting-server@8083.service deactivating ||
    fail "the stop did not wait for the handler: $(in_host systemctl is-active greeting-server@8083.service)"
  # A client arriving during the stop waits in the socket's queue.
  host_net h1 timeout 60 "$client" "$addr" 8083 hello >"$late_out" 2>&1 &
  local late_pid=$!
  touch "$dir/go"
  wait "$client_pid" || fail "the silent client failed"
  [[ "$(cat "$dir/reply")" == "howdy there!" ]] || fail "the silent client got: $(cat "$dir/reply")"
  wait "$late_pid" || true
  [[ "$(cat "$late_out")" == *"GOT: howdy there!" ]] || fail "the client that came during the stop: $(cat "$late_out")"
  ! in_host journalctl --no-pager -b | grep -i 'left-over process' ||
    fail "systemd found left-over processes"
}

case_rolling_and_quick_restarts_keep_the_socket() {
  local port i out=$hosts_dir/load-roll t0
  start_steady_load 8082 4 3000 "$out"
  wait_until 60 test -s "$out" || fail "the first run of the load did not end"
  t0=$EPOCHREALTIME
  for port in 8081 8082 8083 8084; do in_host systemctl restart "greeting-server@$port.service"; done
  echo "rolling restart of 4 instances: $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"
  t0=$EPOCHREALTIME
  for i in $(seq 1 10); do in_host systemctl restart greeting-server@8082.service; done
  echo "10 restarts in a row: $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"
  end_steady_load "$out" || fail "exchanges were lost"
  for port in 8081 8082 8083 8084; do
    active "greeting-server@$port.socket" active ||
      fail "greeting-server@$port.socket: $(in_host systemctl is-active "greeting-server@$port.socket")"
    expect_exchange "$port"
  done
}

case_standalone_serves_port_80() {
  in_host mkdir -p /etc/systemd/system/greeting-server-standalone.service.d
  # shellcheck disable=SC2016 # systemd expands the variable, not a shell
  in_host sh -c 'printf "[Service]\nExecStart=\nExecStart=/usr/bin/server -r \$GREETING_SERVER_OPTIONS 80\n" \
    >/etc/systemd/system/greeting-server-standalone.service.d/port.conf'
  in_host systemctl daemon-reload
  in_host systemctl start greeting-server-standalone.service
  wait_until 30 listening 80 || fail "nothing listens on port 80"
  local i
  for i in 1 2 3; do expect_exchange 80; done
  # Its connections are in TIME_WAIT now; -r lets the next run bind.
  in_host systemctl restart greeting-server-standalone.service
  wait_until 30 listening 80 ||
    fail "no listener after the restart: $(in_host journalctl --no-pager -u greeting-server-standalone | tail -5)"
  expect_exchange 80
  active greeting-server-standalone.service active || fail "not active"
  in_host systemctl stop greeting-server-standalone.service
}

case_security_inside() {
  local unit exposure
  for unit in greeting-server@8081.service greeting-server-standalone.service \
    greeting-server.service greeting-server-inetd@0-1.service; do
    exposure=$(in_host systemd-analyze security "$unit" 2>&1 |
      sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
    echo "security: $unit $exposure"
    [[ -n "$exposure" ]] || fail "$unit: no exposure level"
    awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }' || fail "$unit: exposure $exposure above 1.5"
  done
}

inetd_units_gone() {
  [[ -z "$(in_host systemctl list-units --all --plain --no-legend 'greeting-server-inetd@*.service')" ]]
}

case_inetd_pair_serves() {
  in_host sh -c 'echo GREETING_SERVER_INETD_OPTIONS=-v >>/etc/default/greeting-server'
  in_host systemctl enable --now greeting-server-inetd@8090.socket
  expect_exchange 8090
  wait_until 30 journal_has greeting-server-inetd 'reply=howdy' ||
    fail "no connection line: $(in_host journalctl --no-pager -t greeting-server-inetd | tail -5)"
  local out=$hosts_dir/load-inetd
  start_load 8090 4 50 "$out"
  finish_load "$out" || fail "exchanges were lost"
  # Each connection's unit is gone once it has ended, failed or not.
  wait_until 60 inetd_units_gone || fail "units left: $(in_host systemctl list-units --all --plain --no-legend 'greeting-server-inetd@*.service' | head -3)"
  active greeting-server-inetd@8090.socket active || fail "the socket is not listening"
}

t0=$SECONDS
host_up h1 "$addr" 2001:db8::11
echo "host up, package installed: $((SECONDS - t0)) s"
for name in package_installs instance_serves_and_logs restarts_under_load_lose_nothing \
  stop_cuts_off_no_client rolling_and_quick_restarts_keep_the_socket standalone_serves_port_80 \
  security_inside inetd_pair_serves; do
  run_case "$name"
done
echo "hosts: $((SECONDS - started)) s in all"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all cases passed"
