#!/usr/bin/env bash
# Checks the systemd units offline, as installed: installs the build into a
# temporary prefix (so ExecStart= names a server that exists and the manual
# pages that Documentation= names are there), then
# - "systemd-analyze verify" must accept both units without a word;
# - "systemd-analyze security" must rate the service's exposure 1.5 or less;
# - the socket and the service must agree on the port.
# Exits 77 (skipped) without systemd-analyze; under CI that is a failure.
# Usage: check_units.sh BUILD_DIR
set -euo pipefail

build_dir=$1
max_exposure=1.5

if ! command -v systemd-analyze >/dev/null; then
  echo "unit check skipped: no systemd-analyze (make deps installs it)"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
fi

fail() { echo "FAIL: $*"; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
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
