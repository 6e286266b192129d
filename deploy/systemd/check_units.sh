#!/usr/bin/env bash
# Checks the systemd units offline, as installed: installs the build into a
# temporary prefix (so ExecStart= names a server that exists and the manual
# pages that Documentation= names are there), then
# - "systemd-analyze verify" must accept both units without a word;
# - "systemd-analyze security" must rate the service's exposure 1.5 or less;
# - the socket and the service must agree on the port;
# - every system call that the installed server makes, socket-activated,
#   while it starts, serves an exchange and collects its handler, must pass
#   the service's SystemCallFilter=: one that did not would fail with EPERM
#   in the service only, where no test runs.
# Exits 77 (skipped) without systemd-analyze or strace; under CI that is a
# failure.
# Usage: check_units.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"

build_dir=$1
max_exposure=1.5

for tool in systemd-analyze systemd-socket-activate strace; do
  command -v "$tool" >/dev/null && continue
  echo "unit check skipped: no $tool (make deps installs it)"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
done

fail() { echo "FAIL: $*"; exit 1; }

root=$(mktemp -d)
trap 'stop_server; rm -rf "$root"' EXIT
cmake --install "$build_dir" --prefix "$root/usr" >/dev/null
units=$root/usr/lib/systemd/system
socket_unit=$units/greeting-server.socket
service_unit=$units/greeting-server.service

# verify: exit status 0 and no output, since unknown keys and the like are
# only warned about.
report=$(cd "$units" && MANPATH=$root/usr/share/man \
  systemd-analyze verify greeting-server.socket greeting-server.service 2>&1) ||
  fail "systemd-analyze verify: $report"
[[ -z "$report" ]] || fail "systemd-analyze verify complained: $report"
echo "verify: both units accepted"

# "→ Overall exposure level for greeting-server.service: 1.1 OK 🙂"
exposure=$(systemd-analyze security --offline=true "$service_unit" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[[ -n "$exposure" ]] || fail "no exposure level from systemd-analyze security"
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
  fail "exposure $exposure is above $max_exposure"
echo "security: exposure $exposure (at most $max_exposure)"

# The server refuses a passed socket on another port than its PORT argument.
listen_port=$(sed -n 's/^ListenStream=.*:\([0-9]*\)$/\1/p' "$socket_unit")
exec_port=$(sed -n 's/^ExecStart=.* \([0-9]*\)$/\1/p' "$service_unit")
[[ -n "$listen_port" && "$listen_port" == "$exec_port" ]] ||
  fail "ListenStream= port '$listen_port' and ExecStart= port '$exec_port' differ"
grep -qx 'Accept=no' "$socket_unit" || fail "the socket unit must say Accept=no"
[[ -x "$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$service_unit")" ]] ||
  fail "ExecStart= does not name the installed server"
echo "units agree: port $listen_port, one server for all connections"

# allowed_calls UNIT: the system calls that the unit's SystemCallFilter=
# lines let through: the groups and names of the allow list, expanded
# through systemd's own table, less those of the "~" lines.
allowed_calls() {
  systemd-analyze syscall-filter 2>/dev/null | awk -v unit="$1" '
    function expand(name, into,   i, n, parts) {
      if (name !~ /^@/) { into[name] = 1; return }
      n = split(members[name], parts, " ")
      for (i = 1; i <= n; i++) expand(parts[i], into)
    }
    /^@/ { group = $1; next }
    /^ +[-@a-z_0-9]+$/ && group != "" { members[group] = members[group] " " $1 }
    END {
      while ((getline line < unit) > 0) {
        if (line !~ /^SystemCallFilter=/) continue
        sub(/^SystemCallFilter=/, "", line)
        deny = sub(/^~/, "", line)
        n = split(line, names, " ")
        for (i = 1; i <= n; i++) {
          if (deny) expand(names[i], denied)
          else expand(names[i], allowed)
        }
      }
      for (name in allowed) if (!(name in denied)) print name
    }' | sort -u
}

# made_calls TRACE SERVER: the system calls in an strace -f log from the
# server's own execve on (before it, systemd-socket-activate ran).
made_calls() {
  awk -v server="$2" '
    index($0, "execve(\"" server "\"") && / = 0$/ { started = 1 }
    started && match($0, /^[0-9]+ +[a-z_0-9]+\(/) {
      call = substr($0, RSTART, RLENGTH - 1); sub(/^[0-9]+ +/, "", call); print call
    }' "$1" | sort -u
}

server=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$service_unit")
trace=$root/trace
start_server "$root/server.log" strace -f -qq -o "$trace" \
  systemd-socket-activate -l "127.0.0.1:{port}" "$server" "{port}"
got=$("$root/usr/bin/client" 127.0.0.1 "$server_port" hello)
[[ "$got" == *"howdy there!" ]] || fail "no exchange with the traced server: $got"
# The handler ends and the listener collects it before it is stopped.
for _ in $(seq 1 100); do
  grep -q '^[0-9]* wait4(' "$trace" && break
  sleep 0.02
done
# strace blocks SIGTERM while it traces; the server, its child, ends by it,
# and strace then ends with it.
kill "$(pgrep -P "$server_pid")"
stop_server
made=$(made_calls "$trace" "$server")
[[ -n "$made" ]] || fail "strace saw no system call of $server"
refused=$(comm -23 <(echo "$made") <(allowed_calls "$service_unit"))
[[ -z "$refused" ]] || fail "the service's SystemCallFilter= refuses: ${refused//$'\n'/ }"
echo "system calls: all $(echo "$made" | wc -l) that the server made pass the filter"
