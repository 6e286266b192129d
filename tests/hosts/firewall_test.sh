#!/usr/bin/env bash
# The server hosts' ruleset, deploy/haproxy/greeting-instances.nft, under
# Debian's nftables.service on a simulated server host (tests/hosts/lib.sh)
# with the package, set up and used as docs/install.md's "Adding and
# removing an instance" writes it, with a balancer, a client and a
# monitoring host beside it (network namespaces on the same bridge):
# - an instance on a port that no file names (8083) is served to the
#   balancer, over IPv4 and IPv6, to the monitoring host (its probes of the
#   exchange) and to the host itself, and dropped for the client from its
#   first start;
# - a table of other ports: the top of the instances' range (8099) open to
#   the balancer and the monitoring host, the agent port (8100) to the
#   balancer only, node_exporter's (9100) to the monitoring host only, one
#   outside the range (8080) to nobody;
# - what the host opens itself gets its replies (established traffic);
# - loading the ruleset again leaves one table, not two;
# - the instance removed: no unit listed, no link, nothing listening (the
#   balancer is refused), and the ruleset as it was: nothing to edit.
# A dropped connect is one that gets no answer within 3 s.
# Exits 77 (skipped) without root, systemd-nspawn, nft or debhelper; under
# CI that is a failure.
# Usage: firewall_test.sh BUILD_DIR
set -euo pipefail

build_dir=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
client=$build_dir/socket/client

# shellcheck source=tests/hosts/lib.sh
source "$(dirname "$0")/lib.sh"
[[ $(id -u) == 0 ]] || skip "needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (make deps installs systemd-container)"
command -v nft >/dev/null || skip "no nft (make deps installs nftables)"
command -v dh >/dev/null || skip "no debhelper (make deps installs it)"
[[ -x "$client" ]] || { echo "FAIL: build $client first"; exit 1; }

started=$SECONDS
deb_dir=$build_dir/hosts-firewall
rm -rf "$deb_dir"
LINTIAN=no bash "$source_dir/scripts/build-package.sh" "$deb_dir" >/dev/null

hosts_init "$deb_dir"

declare -A addr4=([srv1]=192.0.2.11 [lb1]=192.0.2.21 [cl]=192.0.2.50 [mon]=192.0.2.60)
declare -A addr6=([srv1]=2001:db8::11 [lb1]=2001:db8::21 [cl]=2001:db8::50 [mon]=2001:db8::60)
host_up srv1 "${addr4[srv1]}" "${addr6[srv1]}"
for name in lb1 cl mon; do host_net_up "$name" "${addr4[$name]}" "${addr6[$name]}"; done
echo "hosts up: $((SECONDS - started)) s"

failures=0
check() {
  if "$@"; then return 0; fi
  failures=$((failures + 1))
}
in_srv() { host_run srv1 "$@"; }

# reach FROM FAMILY PORT: "served", "refused" or "dropped": one exchange
# from the network of FROM (srv1: the host itself) to srv1's address.
reach() {
  local to got status=0
  [[ "$2" == 4 ]] && to=${addr4[srv1]} || to=${addr6[srv1]}
  got=$(host_net "$1" timeout 3 "$client" "$to" "$3" hello 2>&1) || status=$?
  if [[ "$got" == *"GOT: howdy there!" ]]; then
    echo served
  elif ((status == 124)) && [[ -z "$got" ]]; then
    echo dropped
  elif [[ "$got" == *refused* ]]; then
    echo refused
  else
    echo "other: status $status: $got"
  fi
}
expect() {
  local got
  got=$(reach "$1" "$2" "$3")
  if [[ "$got" == "$4" ]]; then
    echo "ok: from $1 over IPv$2 to port $3: $got"
  else
    echo "FAIL: from $1 over IPv$2 to port $3: $got, expected $4"
    return 1
  fi
}

# The host's setup, once (docs/install.md).
in_srv sh -c 'echo "GREETING_SERVER_OPTIONS=\"-s 0\"" >/etc/default/greeting-server'
in_srv cp /usr/share/doc/greeting/examples/greeting-instances.nft /etc/greeting-instances.nft
in_srv sh -c "echo 'include \"/etc/greeting-instances.nft\"' >>/etc/nftables.conf"
in_srv systemctl -q enable nftables.service
in_srv systemctl restart nftables.service
ruleset_before=$(in_srv nft list ruleset)

# Servers on the other ports of the table, as transient units.
for port in 8099 8100 9100 8080; do
  in_srv systemd-run -q --unit="probe-$port" /usr/bin/server -s 0 -b 0.0.0.0 -b :: "$port"
done

# The new instance: the whole of its addition on the server host.
in_srv systemctl -q enable --now greeting-server@8083.socket
echo "--- a new instance on 8083, from its first start"
check expect cl 4 8083 dropped
check expect cl 6 8083 dropped
check expect mon 4 8083 served
check expect lb1 4 8083 served
check expect lb1 6 8083 served
check expect srv1 4 8083 served
echo "--- the other ports"
while read -r from family port want; do
  check expect "$from" "$family" "$port" "$want"
done <<'EOF'
lb1 4 8099 served
lb1 4 8100 served
lb1 6 8100 served
lb1 4 9100 dropped
lb1 4 8080 dropped
cl 4 8099 dropped
cl 4 8100 dropped
cl 4 9100 dropped
cl 6 9100 dropped
cl 4 8080 dropped
mon 4 9100 served
mon 6 9100 served
mon 4 8100 dropped
mon 4 8099 served
mon 6 8099 served
srv1 4 8080 served
EOF

echo "--- what the host opens itself"
# Bounded beyond the tries below (50 of at most 3.1 s), and ended with
# what it started: $! is the shell that runs host_net, the server its child.
host_net cl timeout 200 "$build_dir/socket/server" -s 0 9000 >"$hosts_dir/cl-server.log" 2>&1 &
cl_server=$!
got=
for _ in $(seq 1 50); do
  got=$(in_srv timeout 3 /usr/bin/client "${addr4[cl]}" 9000 hello 2>&1) || true
  [[ "$got" == *"GOT: howdy there!" ]] && break
  sleep 0.1
done
kill_tree "$cl_server"
wait "$cl_server" 2>/dev/null || true
if [[ "$got" == *"GOT: howdy there!" ]]; then
  echo "ok: srv1 to the client host's server: served"
else
  echo "FAIL: srv1 to the client host's server: $got"
  failures=$((failures + 1))
fi

echo "--- loaded again"
in_srv systemctl restart nftables.service
tables=$(in_srv nft list tables | grep -c greeting_instances || true)
if ((tables == 1)) && [[ "$(in_srv nft list ruleset)" == "$ruleset_before" ]]; then
  echo "ok: one table greeting_instances, the same rules"
else
  echo "FAIL: $tables tables greeting_instances after a second load"
  failures=$((failures + 1))
fi

for port in 8099 8100 9100 8080; do in_srv systemctl stop "probe-$port"; done

# The removal: the whole of it on the server host.
in_srv systemctl -q disable --now greeting-server@8083.socket greeting-server@8083.service
echo "--- the instance removed"
check expect lb1 4 8083 refused
check expect cl 4 8083 dropped
left=$(in_srv systemctl list-units --all --plain --no-legend 'greeting-server@8083*'
  in_srv find /etc/systemd/system -name 'greeting-server@8083*'
  in_srv ss -Htln 'sport = :8083')
if [[ -z "$left" ]]; then
  echo "ok: no unit listed, no link, nothing listening"
else
  echo "FAIL: left after the removal: $left"
  failures=$((failures + 1))
fi
if [[ "$(in_srv nft list ruleset)" == "$ruleset_before" ]]; then
  echo "ok: the ruleset as it was before the instance"
else
  echo "FAIL: the ruleset changed"
  failures=$((failures + 1))
fi

echo "hosts: $((SECONDS - started)) s in all"
if ((failures)); then
  echo "FAILED: $failures checks"
  exit 1
fi
echo "all checks passed"
