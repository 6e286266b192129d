#!/usr/bin/env bash
# Builds the Debian package from the build tree (scripts/build-deb.sh, which
# runs lintian when the build is one that ships: statically linked, no
# sanitizers), lists its files against what it must hold, extracts it with
# dpkg -x, and runs the extracted server and client against each other on a
# free loopback port.
# Exits 77 (skipped) without dpkg-deb, or without lintian for a shipping
# build; under CI that is a failure.
# Usage: package_test.sh BUILD_DIR SHIPPING(ON|OFF)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"
source_dir=$(cd "$(dirname "$0")/.." && pwd)

build_dir=$1
shipping=$2

fail() { echo "FAIL: $*"; exit 1; }
skip() {
  echo "package test skipped: $* (make deps installs it)"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
}

command -v dpkg-deb >/dev/null || skip "no dpkg-deb"
lintian=no
if [[ "$shipping" == ON ]]; then
  command -v lintian >/dev/null || skip "no lintian"
  lintian=yes
fi

work=$(mktemp -d)
trap 'stop_server; rm -rf "$work"' EXIT

deb=$(LINTIAN=$lintian bash "$source_dir/scripts/build-deb.sh" "$build_dir" "$work/out")
[[ -f "$deb" ]] || fail "no package at '$deb'"
[[ "$lintian" == yes ]] && echo "lintian: no error or warning"
echo "built: ${deb##*/}"

# Every file, and nothing else: the programs, the manual pages gzipped, the
# units, the documentation with the copyright file and the changelog, the
# lintian overrides.
expected=(
  etc/default/greeting-server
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
  usr/share/doc/greeting/README.md
  usr/share/doc/greeting/changelog.Debian.gz
  usr/share/doc/greeting/copyright
  usr/share/doc/greeting/examples/greeting-instances.nft
  usr/share/doc/greeting/examples/haproxy-server-state.conf
  usr/share/doc/greeting/examples/haproxy.cfg
  usr/share/doc/greeting/examples/inetd.conf
  usr/share/doc/greeting/examples/keepalived-haproxy.conf
  usr/share/doc/greeting/examples/keepalived.conf
  usr/share/doc/greeting/examples/tcpserver.run
  usr/share/doc/greeting/examples/xinetd.greeting
  usr/share/lintian/overrides/greeting
  usr/share/man/man1/client.1.gz
  usr/share/man/man1/server.1.gz
  usr/share/man/man1/tamsel.1.gz
)
for doc in "$source_dir"/docs/*.md; do
  expected+=("usr/share/doc/greeting/docs/${doc##*/}")
done
listed=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./||; /[^/]$/p' | sort)
want=$(printf '%s\n' "${expected[@]}" | sort)
[[ "$listed" == "$want" ]] ||
  fail "the package's files differ from the expected ones: $(diff <(echo "$want") <(echo "$listed") | grep '^[<>]' | tr '\n' ' ')"
echo "files: the ${#expected[@]} expected ones, nothing else"

# No maintainer scripts: installing the package enables no unit. The
# options file is the one conffile: an upgrade keeps the admin's edits.
control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed -n 's|^\./||; /[^/]$/p' | sort | tr '\n' ' ')
[[ "$control" == "conffiles control md5sums " ]] || fail "control members: $control"
conffiles=$(dpkg-deb --info "$deb" conffiles)
[[ "$conffiles" == /etc/default/greeting-server ]] || fail "conffiles: $conffiles"
[[ "$(dpkg-deb -f "$deb" Version)" == "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")-"* ]] ||
  fail "the package's version is not the project's"
echo "control: no maintainer scripts; version $(dpkg-deb -f "$deb" Version)"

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
