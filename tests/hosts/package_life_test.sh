#!/usr/bin/env bash
# The package's life on one simulated host (tests/hosts/lib.sh) under a real
# systemd, with the package built by debhelper from this source tree:
# - installed: nothing enabled or started;
# - two instances enabled, Type=notify: each says it is ready and shows its
#   handlers in its status;
# - upgraded under load, on both instances, to a package rebuilt from the
#   tree with a new version and a changed unit (TimeoutStopSec=): no
#   exchange lost, the running instances restarted with the new program,
#   the new setting in force, systemd not left with a stale unit;
# - reinstalled with restarts that policy-rc.d forbids: a warning names
#   each instance left on the old program, and its command restarts them;
# - a bad options file: "systemctl restart" fails at once with the
#   server's message in the unit's status, the start is retried a few
#   times and ends "failed", not in a loop; once the file is right again
#   the instance serves;
# - journalctl -p err shows the server's fatal error (this needs the
#   journal priorities of the server's messages);
# - five removals under load, each followed by a reinstall: no exchange
#   cut, no server started again by its socket, no unit left listed
#   (failed or "not-found"); the reinstall finds the instances enabled;
# - removed: no listener left, no unit running or restarting, no error in
#   the journal, and a client refused at once instead of hanging;
# - purged: no unit listed, none failed, no file of the package left (dpkg, the package's own list, and
#   a search of what the host wrote under /etc and /var).
# Every case runs, and the failed ones are listed at the end. The load
# generator and the clients run on this machine in the host's network.
# Exits 77 (skipped) without root, systemd-nspawn or debhelper; under CI
# that is a failure.
# Usage: package_life_test.sh BUILD_DIR
#   PACKAGE_LIFE_CASES="NAME..." runs these cases only, in this order (the
#   first two set up the instances that the others use).
set -euo pipefail

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/hosts/lib.sh
source "$source_dir/tests/hosts/lib.sh"
client=$build_dir/socket/client
load=$build_dir/bench/greeting_load

[[ $(id -u) == 0 ]] || skip "needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (make deps installs systemd-container)"
command -v dpkg-buildpackage >/dev/null || skip "no dpkg-buildpackage (make deps installs dpkg-dev)"
command -v dh >/dev/null || skip "no debhelper (make deps installs it)"
[[ -x "$client" && -x "$load" ]] || { echo "FAIL: build $client and $load first"; exit 1; }

# The packages, built into the build tree: this tree's, and the upgrade,
# from a copy of it with a new changelog entry and one unit setting
# changed. The upgrade is in a directory below, so that host_up installs
# the first.
started=$SECONDS
deb_dir=$build_dir/hosts-package-life
rm -rf "$deb_dir"
mkdir -p "$deb_dir/upgrade/src"
LINTIAN=no bash "$source_dir/scripts/build-package.sh" "$deb_dir" >/dev/null
old_timeout=45s new_timeout=50s
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$deb_dir/upgrade/src" -xf -
(
  cd "$deb_dir/upgrade/src"
  grep -qx "TimeoutStopSec=$old_timeout" deploy/systemd/greeting-server@.service
  sed -i "s/^TimeoutStopSec=$old_timeout\$/TimeoutStopSec=$new_timeout/" deploy/systemd/greeting-server@.service
  version=$(dpkg-parsechangelog -S Version)
  {
    printf 'greeting (%s-99) unstable; urgency=medium\n\n' "${version%-*}"
    printf '  * Upgrade test: TimeoutStopSec=%s for greeting-server@.service.\n\n' "$new_timeout"
    printf ' -- greeting maintainers <maintainers@users.noreply.c-seed-7ab8f0d1.example>  %s\n\n' "$(date -R)"
    cat debian/changelog
  } >debian/changelog.new
  mv debian/changelog.new debian/changelog
)
upgrade_deb=$(LINTIAN=no bash "$source_dir/scripts/build-package.sh" "$deb_dir/upgrade" "$deb_dir/upgrade/src")
upgrade_deb=/pkg/upgrade/${upgrade_deb##*/}
rm -rf "$deb_dir/upgrade/src"
echo "packages built: $((SECONDS - started)) s"

hosts_init "$deb_dir"
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

addr=192.0.2.21
failed=()

in_host() { host_run h1 "$@"; }
show() { in_host systemctl show -P "$1" "$2"; }
active() { [[ "$(in_host systemctl is-active "$1")" == "$2" ]]; }
listening() { in_host ss -Htln "sport = :$1" | grep -q .; }
# journal_says UNIT SINCE TEXT: the journal of UNIT since SINCE has TEXT.
journal_says() {
  in_host journalctl --no-pager -q -u "$1" --since "$2" | grep -q -- "$3"
}
units_loaded() { in_host systemctl list-units --all --plain --no-legend 'greeting-server*' | grep -v ' not-found '; }
# Every unit of the package that systemd lists, "not-found" ones included.
units_listed() { in_host systemctl list-units --all --plain --no-legend 'greeting-server*'; }

expect_exchange() {
  local got
  got=$(host_net h1 timeout 60 "$client" "$addr" "$1" hello 2>&1) || true
  [[ "$got" == *"GOT: howdy there!" ]] || fail "port $1: $got"
}

# start_steady_load PORT CONCURRENCY OUT: runs of 300 exchanges one after
# another in the background until OUT.stop exists; each run's line to OUT.
# end_steady_load OUT: stops them, waits, prints the total; true if no
# exchange failed.
declare -A load_pids=()
start_steady_load() {
  rm -f "$3" "$3.stop"
  (
    while [[ ! -e "$3.stop" ]]; do
      host_net h1 timeout 600 "$load" -a "$addr" "$1" "$2" 300 >>"$3" 2>&1 || echo "run failed" >>"$3"
    done
  ) &
  load_pids[$3]=$!
}
end_steady_load() {
  touch "$1.stop"
  wait "${load_pids[$1]}" || true
  awk '{ for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2) sum[kv[1]] += kv[2] }
       !/^exchanges=/ { bad = 1 }
       END { printf "load: %d runs, exchanges=%d failed=%d%s\n", NR, sum["exchanges"], sum["failed"],
             bad ? " (a run did not complete)" : "" }' "$1"
  ! grep -v '^exchanges=.* failed=0$' "$1"
}

# start_client_load PORT LOOPS OUT: LOOPS clients one exchange after
# another each, until OUT.stop exists; each exchange a letter to OUT:
# s served, r refused before it began (nothing listens), c cut (connected,
# then anything but the whole reply; the time and the output go to
# OUT.cut, to set beside the times each removal starts and ends).
# end_client_load OUT: stops them, prints the counts; true if none was cut.
start_client_load() {
  local i
  rm -f "$3" "$3.stop" "$3.cut"
  for ((i = 0; i < $2; i++)); do
    (
      while [[ ! -e "$3.stop" ]]; do
        got=$(host_net h1 timeout 60 "$client" "$addr" "$1" hello 2>&1) || true
        case $got in
          *"GOT: howdy there!") echo -n s >>"$3" ;;
          "connect: Connection refused") echo -n r >>"$3" && sleep 0.05 ;;
          *) echo -n c >>"$3" && printf "%s %s\n---\n" "$(date +%s.%N)" "$got" >>"$3.cut" ;;
        esac
      done
    ) &
    load_pids[$3.$i]=$!
  done
}
end_client_load() {
  local key counts
  touch "$1.stop"
  for key in "${!load_pids[@]}"; do
    [[ "$key" == "$1".* ]] || continue
    wait "${load_pids[$key]}" || true
    unset "load_pids[$key]"
  done
  counts=$(fold -w1 "$1" | sort | uniq -c | awk '{ n[$2] = $1 } END { printf "served=%d refused=%d cut=%d", n["s"], n["r"], n["c"] }')
  echo "$counts"
  [[ "$counts" == *" cut=0" ]] || { head -c 2000 "$1.cut"; return 1; }
}

# dpkg-query's own ${field} syntax, not the shell's.
# shellcheck disable=SC2016
version_format='${Version}'

case_installs_and_starts_nothing() {
  echo "installed: greeting $(in_host dpkg-query -W -f "$version_format" greeting)"
  [[ -z "$(units_loaded)" ]] || fail "units loaded after the install: $(units_loaded)"
  [[ "$(in_host systemctl is-enabled greeting-server.socket)" == disabled ]] ||
    fail "greeting-server.socket is $(in_host systemctl is-enabled greeting-server.socket)"
  ! listening 8080 || fail "something listens on 8080"
}

case_instances_tell_systemd() {
  in_host sh -c 'echo GREETING_SERVER_OPTIONS=\"-s 0\" >>/etc/default/greeting-server'
  in_host systemctl enable --now greeting-server@8081.socket greeting-server@8082.socket
  local port status
  for port in 8081 8082; do
    expect_exchange "$port"
    active "greeting-server@$port.service" active || fail "greeting-server@$port.service is not active"
    [[ "$(show Type "greeting-server@$port.service")" == notify ]] || fail "not Type=notify"
    # The first status comes with READY=1; the count follows the handlers.
    status=$(show StatusText "greeting-server@$port.service")
    echo "greeting-server@$port.service: $status"
    [[ "$status" == "Serving; handlers alive: "[0-9]* ]] || fail "status: '$status'"
  done
}

case_upgrade_under_load_loses_nothing() {
  local before8081 before8082 out1=$hosts_dir/load-8081 out2=$hosts_dir/load-8082 t0 since lost=0 pid exe
  before8081=$(show MainPID greeting-server@8081.service)
  before8082=$(show MainPID greeting-server@8082.service)
  start_steady_load 8081 4 "$out1"
  start_steady_load 8082 4 "$out2"
  wait_until 60 test -s "$out1" || fail "the first run of the load on 8081 did not end"
  wait_until 60 test -s "$out2" || fail "the first run of the load on 8082 did not end"
  t0=$EPOCHREALTIME
  since=$(in_host date '+%Y-%m-%d %H:%M:%S')
  in_host env DEBIAN_FRONTEND=noninteractive dpkg -i "$upgrade_deb" >"$hosts_dir/upgrade.log" 2>&1 ||
    fail "the upgrade failed: $(cat "$hosts_dir/upgrade.log")"
  ! grep 'greeting: WARNING' "$hosts_dir/upgrade.log" || fail "a warning after the upgrade"
  echo "dpkg -i of the upgrade, restarts included: $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s"
  # From the first stop to the last start of the restarts, in systemd's
  # own lines.
  in_host journalctl --no-pager -q -o short-unix --since "$since" -u 'greeting-server@*.service' |
    awk '/Stopping greeting-server@/ && !first { first = $1 } /Started greeting-server@/ { last = $1 }
         END { if (first && last) printf "restarts of the instances: %.2f s, first stop to last start\n", last - first }'

  # Some exchanges with the new servers before the load ends.
  sleep 3
  end_steady_load "$out1" || lost=1
  end_steady_load "$out2" || lost=1
  ((lost == 0)) || fail "exchanges were lost during the upgrade"
  [[ "$(in_host dpkg-query -W -f "$version_format" greeting)" == *-99 ]] || fail "the upgrade is not installed"
  for unit in greeting-server@8081.service greeting-server@8082.service; do
    active "$unit" active || fail "$unit is $(in_host systemctl is-active "$unit")"
    pid=$(show MainPID "$unit")
    exe=$(in_host readlink "/proc/$pid/exe")
    echo "$unit: main pid $pid, $exe, TimeoutStopUSec=$(show TimeoutStopUSec "$unit"), NeedDaemonReload=$(show NeedDaemonReload "$unit")"
    [[ "$exe" == /usr/bin/server ]] || fail "$unit runs $exe, not the new /usr/bin/server"
    [[ "$(show TimeoutStopUSec "$unit")" == "$new_timeout" ]] || fail "$unit: the new TimeoutStopSec= is not in force"
    [[ "$(show NeedDaemonReload "$unit")" == no ]] || fail "$unit: systemd still has the old unit"
  done
  [[ "$(show MainPID greeting-server@8081.service)" != "$before8081" &&
    "$(show MainPID greeting-server@8082.service)" != "$before8082" ]] || fail "an instance was not restarted"
  ! in_host journalctl --no-pager -b | grep -i 'changed on disk' || fail "systemd warned of a changed unit"
}

# An upgrade whose restarts policy-rc.d forbids (as in a chroot or an image
# build) says so, naming each server left on the old program and how to
# restart it; that command then puts the new program in.
case_upgrade_forbidden_by_policy_warns() {
  local unit pid exe
  in_host sh -c 'printf "#!/bin/sh\nexit 101\n" >/usr/sbin/policy-rc.d && chmod 755 /usr/sbin/policy-rc.d'
  in_host env DEBIAN_FRONTEND=noninteractive dpkg -i "$upgrade_deb" >"$hosts_dir/forbidden.log" 2>&1 ||
    { in_host rm -f /usr/sbin/policy-rc.d; fail "the reinstall failed: $(cat "$hosts_dir/forbidden.log")"; }
  in_host rm -f /usr/sbin/policy-rc.d
  grep 'greeting:' "$hosts_dir/forbidden.log" || fail "no warning: $(cat "$hosts_dir/forbidden.log")"
  grep -q 'WARNING: policy-rc.d forbids the restart: .*greeting-server@8081.service' "$hosts_dir/forbidden.log" ||
    fail "the warning does not name greeting-server@8081.service for policy-rc.d"
  grep -q 'WARNING: .*greeting-server@8082.service' "$hosts_dir/forbidden.log" ||
    fail "the warning does not name greeting-server@8082.service"
  for unit in greeting-server@8081.service greeting-server@8082.service; do
    pid=$(show MainPID "$unit")
    exe=$(in_host readlink "/proc/$pid/exe")
    [[ "$exe" == *" (deleted)" ]] || fail "$unit runs $exe: it was restarted after all"
  done
  # The command that the warning gives.
  in_host sh -c "$(sed -n 's/^greeting: restart them .*: //p' "$hosts_dir/forbidden.log")"
  for unit in greeting-server@8081.service greeting-server@8082.service; do
    pid=$(show MainPID "$unit")
    exe=$(in_host readlink "/proc/$pid/exe")
    [[ "$exe" == /usr/bin/server ]] || fail "$unit runs $exe after the restart"
  done
  expect_exchange 8081
  expect_exchange 8082
}

# Five removals, each under load on both instances and each followed by a
# reinstall: every one stops the sockets before their servers, so no
# server is started again by its socket, and the servers drain: no
# exchange cut (a client that comes once nothing listens is refused), no
# unit left listed at all, failed or "not-found", no restart tried. The
# reinstall finds the instances enabled as they were.
case_removals_under_load_cut_nothing() {
  local round out=$hosts_dir/removal-load since listed bad=0
  for round in 1 2 3 4 5; do
    in_host systemctl start greeting-server@8081.socket greeting-server@8082.socket
    expect_exchange 8081
    expect_exchange 8082
    start_client_load 8081 2 "$out-8081"
    start_client_load 8082 2 "$out-8082"
    sleep 2
    since=$(in_host date '+%Y-%m-%d %H:%M:%S')
    echo "removal $round starts $(date +%s.%N)"
    in_host env DEBIAN_FRONTEND=noninteractive dpkg -r greeting >"$hosts_dir/remove.log" 2>&1 ||
      fail "dpkg -r failed: $(cat "$hosts_dir/remove.log")"
    echo "removal $round done $(date +%s.%N)"
    sleep 1
    echo "removal $round: 8081 $(end_client_load "$out-8081" || echo CUT)"
    echo "removal $round: 8082 $(end_client_load "$out-8082" || echo CUT)"
    ! grep -q c "$out-8081" "$out-8082" || bad=1
    listed=$(units_listed)
    [[ -z "$listed" ]] || { bad=1 && echo "removal $round: units listed: $listed"; }
    if in_host journalctl --no-pager -q --since "$since" | grep -E 'Starting greeting-server|Failed to locate executable|Scheduled restart|start request repeated' >"$hosts_dir/remove-journal.out"; then
      bad=1
      echo "removal $round: systemd started a server again: $(head -5 "$hosts_dir/remove-journal.out")"
    fi
    in_host env DEBIAN_FRONTEND=noninteractive dpkg -i "$upgrade_deb" >"$hosts_dir/reinstall.log" 2>&1 ||
      fail "the reinstall failed: $(cat "$hosts_dir/reinstall.log")"
    [[ "$(in_host systemctl is-enabled greeting-server@8081.socket)" == enabled ]] ||
      fail "greeting-server@8081.socket not enabled after the reinstall"
  done
  in_host systemctl start greeting-server@8081.socket greeting-server@8082.socket
  ((bad == 0)) || fail "a removal cut an exchange, started a server again or left a unit listed"
}

case_bad_options_fail_at_once_then_stop() {
  local status=0 t0 since restarts unit=greeting-server@8082.service
  in_host cp /etc/default/greeting-server /run/greeting-server.good
  in_host sh -c 'echo GREETING_SERVER_OPTIONS=\"-s 0 -c 0\" >>/etc/default/greeting-server'
  since=$(in_host date '+%Y-%m-%d %H:%M:%S')
  t0=$EPOCHREALTIME
  in_host systemctl restart "$unit" >"$hosts_dir/restart.out" 2>&1 || status=$?
  echo "systemctl restart: status $status after $(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s: $(head -1 "$hosts_dir/restart.out")"
  ((status != 0)) || fail "systemctl restart succeeded with a bad options file"
  # The server's own message is in the unit's journal, which "systemctl
  # status" shows for the run that failed (until the next try starts).
  wait_until 30 journal_says "$unit" "$since" "invalid -c value '0'" ||
    fail "no message of the server in the journal: $(in_host journalctl --no-pager -u "$unit" --since "$since")"
  t0=$SECONDS
  wait_until 180 active "$unit" failed ||
    fail "not failed within 180 s: $(in_host systemctl is-active "$unit"), NRestarts=$(show NRestarts "$unit")"
  restarts=$(show NRestarts "$unit")
  echo "$unit failed after $((SECONDS - t0)) s and $restarts restarts; its socket: $(in_host systemctl is-active greeting-server@8082.socket)"
  sleep 5
  [[ "$(show NRestarts "$unit")" == "$restarts" ]] || fail "it goes on restarting"
  active "$unit" failed || fail "it left the failed state: $(in_host systemctl is-active "$unit")"
  # The other instance was not touched.
  expect_exchange 8081
  # Fixed: reset, start the socket, served again.
  in_host mv /run/greeting-server.good /etc/default/greeting-server
  in_host systemctl reset-failed "$unit" greeting-server@8082.socket
  in_host systemctl restart greeting-server@8082.socket
  expect_exchange 8082
}

# Needs the journal priorities of the server's messages (<3> before a
# fatal error when stderr is the journal); without them every line of the
# server is at info.
case_journal_err_shows_the_fatal_error() {
  in_host journalctl --no-pager -p err -t greeting-server@8082 >"$hosts_dir/err.out" 2>&1 || true
  grep -q "invalid -c value '0'" "$hosts_dir/err.out" ||
    fail "journalctl -p err has no fatal error of the server (are the journal priorities in?): $(cat "$hosts_dir/err.out")"
}

case_remove_stops_everything() {
  local since
  since=$(in_host date '+%Y-%m-%d %H:%M:%S')
  in_host env DEBIAN_FRONTEND=noninteractive dpkg -r greeting >"$hosts_dir/remove.log" 2>&1 ||
    fail "dpkg -r failed: $(cat "$hosts_dir/remove.log")"
  local port
  for port in 8081 8082; do ! listening "$port" || fail "something still listens on $port"; done
  [[ -z "$(units_listed)" ]] || fail "units still listed: $(units_listed)"
  # No restart loop, no error: a while later, still nothing, and the
  # journal since the removal has no error.
  sleep 5
  [[ -z "$(units_listed)" ]] || fail "units listed again: $(units_listed)"
  in_host journalctl --no-pager -q -p err --since "$since" >"$hosts_dir/remove-err.out" 2>&1 || true
  [[ ! -s "$hosts_dir/remove-err.out" ]] || fail "errors in the journal: $(cat "$hosts_dir/remove-err.out")"
  ! in_host journalctl --no-pager -q --since "$since" | grep -E 'Failed to locate executable|Scheduled restart' ||
    fail "systemd tried to start a removed server"
  # A client is refused at once, not left waiting in a queue.
  local got
  got=$(host_net h1 timeout 10 "$client" "$addr" 8081 hello 2>&1) && fail "a client was served: $got"
  [[ "$got" == *"refused"* ]] || fail "a client got: $got"
}

case_purge_leaves_nothing() {
  local files left up=$hosts_dir/h1/up
  mapfile -t files < <(dpkg-deb --fsys-tarfile "$deb_dir/upgrade/${upgrade_deb##*/}" | tar -t | sed -n 's|^\.||; /[^/]$/p')
  in_host env DEBIAN_FRONTEND=noninteractive dpkg -P greeting >"$hosts_dir/purge.log" 2>&1 ||
    fail "dpkg -P failed: $(cat "$hosts_dir/purge.log")"
  ! in_host dpkg-query -W greeting 2>/dev/null || fail "dpkg still knows greeting"
  # Listed in any state, failed or "not-found" ones included.
  [[ -z "$(units_listed)" ]] || fail "units listed after the purge: $(units_listed)"
  # shellcheck disable=SC2016 # the inner shell's variable
  left=$(in_host sh -c 'for f; do [ -e "$f" ] && echo "$f"; done; true' files "${files[@]}")
  [[ -z "$left" ]] || fail "files of the package left: $left"
  left=$(in_host dpkg-query -S -- "${files[@]}" 2>/dev/null) && fail "dpkg -S finds: $left"
  # What the host wrote under /etc and /var (the overlay's upper layer; a
  # removed file of the machine below shows as a character device there).
  left=$(find "$up/etc" "$up/var" ! -type c -name '*greeting*' 2>/dev/null | sed "s|^$up||")
  [[ -z "$left" ]] || fail "left under /etc or /var: $left"
}

t0=$SECONDS
host_up h1 "$addr" 2001:db8::21
echo "host up, package installed: $((SECONDS - t0)) s"
# A machine that builds in a container may carry a policy-rc.d that
# refuses every service action (Docker's exits 101), and the host's root is
# this machine's: the host gets none, as a real one has none, so that
# deb-systemd-invoke in the maintainer scripts acts.
in_host rm -f /usr/sbin/policy-rc.d
for name in ${PACKAGE_LIFE_CASES:-installs_and_starts_nothing instances_tell_systemd upgrade_under_load_loses_nothing \
  upgrade_forbidden_by_policy_warns bad_options_fail_at_once_then_stop journal_err_shows_the_fatal_error \
  removals_under_load_cut_nothing remove_stops_everything purge_leaves_nothing}; do
  run_case "$name"
done
echo "hosts: $((SECONDS - started)) s in all"
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all cases passed"
