#!/usr/bin/env bash
# Builds the Debian package with debhelper from this source tree
# (scripts/build-package.sh: dpkg-buildpackage, then lintian), lists its
# files and maintainer scripts against what it must hold, extracts it with
# dpkg -x, and runs the extracted server and client against each other on a
# free loopback port. What the maintainer scripts do on a host is
# tests/hosts/package_life_test.sh's.
# Exits 77 (skipped) without dpkg-buildpackage, debhelper or lintian;
# under CI that is a failure.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source_dir=$(cd "$(dirname "$0")/.." && pwd)

build_dir=$1

fail() { echo "FAIL: $*"; exit 1; }
skip() {
  echo "package test skipped: $* (make deps installs it)"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
}

command -v dpkg-buildpackage >/dev/null || skip "no dpkg-buildpackage"
command -v dh >/dev/null || skip "no debhelper"
command -v lintian >/dev/null || skip "no lintian"

work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT

deb=$(bash "$source_dir/scripts/build-package.sh" "$work/out" 2>"$work/lintian.log") ||
  fail "no package: $(cat "$work/lintian.log")"
[[ -f "$deb" ]] || fail "no package at '$deb'"
echo "lintian: no error or warning"
echo "built: ${deb##*/}"

# Every file, and nothing else: the programs (and the removal's helper), the manual pages gzipped, the
# units, the documentation with the copyright file and the changelog, the
# lintian overrides.
expected=(
  etc/default/greeting-server
  lib/systemd/system/greeting-agent.socket
  lib/systemd/system/greeting-agent@.service
  lib/systemd/system/greeting-server-inetd@.service
  lib/systemd/system/greeting-server-inetd@.socket
  lib/systemd/system/greeting-server-standalone.service
  lib/systemd/system/greeting-server.service
  lib/systemd/system/greeting-server.socket
  lib/systemd/system/greeting-server@.service
  lib/systemd/system/greeting-server@.socket
  usr/bin/client
  usr/bin/server
  usr/bin/tamsel
  usr/lib/greeting/refuse-new-handshakes
  usr/share/doc/greeting/README.md
  usr/share/doc/greeting/changelog.Debian.gz
  usr/share/doc/greeting/copyright
  usr/share/doc/greeting/examples/alertmanager.yml
  usr/share/doc/greeting/examples/blackbox.yml
  usr/share/doc/greeting/examples/exporters.nft
  usr/share/doc/greeting/examples/greeting-instances.nft
  usr/share/doc/greeting/examples/greeting-rules.yml
  usr/share/doc/greeting/examples/haproxy-keepalived.conf
  usr/share/doc/greeting/examples/haproxy-server-state.conf
  usr/share/doc/greeting/examples/haproxy.cfg
  usr/share/doc/greeting/examples/inetd.conf
  usr/share/doc/greeting/examples/keepalived-haproxy.conf
  usr/share/doc/greeting/examples/keepalived.conf
  usr/share/doc/greeting/examples/prometheus-alertmanager.default
  usr/share/doc/greeting/examples/prometheus-blackbox-exporter.default
  usr/share/doc/greeting/examples/prometheus-node-exporter.default
  usr/share/doc/greeting/examples/prometheus.default
  usr/share/doc/greeting/examples/prometheus.yml
  usr/share/doc/greeting/examples/tcpserver.run
  usr/share/doc/greeting/examples/vrrp-link.nft
  usr/share/doc/greeting/examples/vrrp-state.sh
  usr/share/doc/greeting/examples/xinetd.greeting
  usr/share/lintian/overrides/greeting
  usr/share/man/man1/client.1.gz
  usr/share/man/man1/server.1.gz
  usr/share/man/man1/tamsel.1.gz
  usr/share/man/man8/refuse-new-handshakes.8.gz
)
for doc in "$source_dir"/docs/*.md; do
  expected+=("usr/share/doc/greeting/docs/${doc##*/}")
done
listed=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./||; /[^/]$/p' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[[ "$listed" == "$want" ]] ||
  fail "the package's files differ from the expected ones: $(diff <(echo "$want") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
echo "files: the ${#expected[@]} expected ones, nothing else"

# The maintainer scripts of dh_installsystemd and the package's own lines,
# and no preinst: nothing is stopped before an upgrade. The options file
# is the one conffile: an upgrade keeps the admin's edits.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed -n 's|^\./||; /[^/]$/p' | sort | tr '\n' ' ')
[[ "$control" == "conffiles control md5sums postinst postrm prerm " ]] || fail "control members: $control"
# Installing enables and starts nothing: the only start or enable in the
# scripts are the restarts of what runs, after an upgrade, and the
# re-enabling of what the admin had enabled.
scripts=$work/scripts
dpkg-deb -e "$deb" "$scripts"
! grep -nE '(deb-systemd-invoke|systemctl)( [-a-z]+)* (start|enable|restart) ' "$scripts"/postinst ||
  fail "the postinst starts or enables a unit"
for unit in greeting-server.service greeting-server-standalone.service 'greeting-server@\*.service'; do
  grep -q "try-restart .*'$unit'" "$scripts/postinst" || fail "the postinst does not restart $unit after an upgrade"
done
! grep -q "try-restart .*greeting-server.socket" "$scripts/postinst" || fail "the postinst restarts the socket"
echo "maintainer scripts: nothing started at install; the services that run restarted after an upgrade"
conffiles=$(dpkg-deb --info "$deb" conffiles)
[[ "$conffiles" == /etc/default/greeting-server ]] || fail "conffiles: $conffiles"
[[ "$(dpkg-deb -f "$deb" Version)" == "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")-"* ]] ||
  fail "the package's version is not the project's"
echo "control: version $(dpkg-deb -f "$deb" Version)"

root=$work/root
dpkg -x "$deb" "$root"
for unit in greeting-server.service greeting-server-standalone.service greeting-server@.service \
  greeting-server-inetd@.service; do
  grep -q '^ExecStart=/usr/bin/server ' "$root/lib/systemd/system/$unit" ||
    fail "$unit does not start /usr/bin/server"
done
# Every option in the shipped options file is commented out: the defaults.
! grep -v -e '^#' -e '^$' "$root/etc/default/greeting-server" ||
  fail "the options file sets something"
gzip -t "$root"/usr/share/man/man1/*.gz "$root/usr/share/doc/greeting/changelog.Debian.gz" ||
  fail "a gzipped file is damaged"
# The balancer's example is a configuration that Debian's haproxy takes as
# it is (its user, chroot and socket directory, when haproxy is installed).
if command -v haproxy >/dev/null && id haproxy >/dev/null 2>&1; then
  haproxy -c -q -f "$root/usr/share/doc/greeting/examples/haproxy.cfg" ||
    fail "haproxy -c finds fault with examples/haproxy.cfg"
  echo "haproxy -c: the example configuration is valid"
fi

start_server "$work/server.log" "$root/usr/bin/server" "{port}"
expected_out=$'GOT: Welcome fair user\nSENT: hello\nGOT: howdy there!\n'
started=$SECONDS
got=$("$root/usr/bin/client" 127.0.0.1 "$server_port" hello; echo x)
# The exchange may end before the listener has written its line: wait for
# it (5 s, and a hundred times the exchange, keep a lost line from hanging).
wait_for_progress_lines "$work/server.log" 1 $((5 + 100 * (SECONDS - started))) || true
stop_server
[[ "${got%x}" == "$expected_out" ]] || fail "the extracted client and server printed: ${got%x}"
grep -qx '[0-9]* child started' "$work/server.log" || fail "no progress line: $(cat "$work/server.log")"
echo "exchange: the extracted client and server agree"
