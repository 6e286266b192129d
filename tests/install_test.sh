#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, as a package build would with
# prefix /usr, checks that every file is where it belongs, and runs the
# installed server and client against each other on a free loopback port.
# Then uninstalls (scripts/uninstall.sh, what "make uninstall" runs): no
# file may be left, and no directory but empty shared ones (bin/, man1/...).
# An uninstall that does not match the install (DESTDIR, PREFIX), or meets a
# changed file or a package's, must refuse and remove nothing.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

build_dir=$(cd "$1" && pwd)

fail() { echo "FAIL: $*"; exit 1; }

dest=$(mktemp -d)
log=$dest/server.log
trap 'stop_server; rm -rf "$dest"' EXIT

DESTDIR=$dest cmake --install "$build_dir" --prefix /usr >/dev/null
root=$dest/usr

for file in bin/server bin/client bin/tamsel; do
  [[ -x "$root/$file" ]] || fail "$file is not installed as a program"
done
source_dir=$(cd "$(dirname "$0")/.." && pwd)
docs=()
for doc in "$source_dir"/docs/*.md; do docs+=("share/doc/greeting/docs/${doc##*/}"); done
for file in share/man/man1/server.1 share/man/man1/client.1 share/man/man1/tamsel.1 \
  lib/systemd/system/greeting-server.socket lib/systemd/system/greeting-server.service \
  lib/systemd/system/greeting-server-standalone.service \
  lib/systemd/system/greeting-server@.socket lib/systemd/system/greeting-server@.service \
  lib/systemd/system/greeting-server-inetd@.socket lib/systemd/system/greeting-server-inetd@.service \
  share/doc/greeting/README.md share/doc/greeting/examples/haproxy.cfg \
  share/doc/greeting/examples/inetd.conf share/doc/greeting/examples/xinetd.greeting \
  share/doc/greeting/examples/tcpserver.run "${docs[@]}"; do
  [[ -f "$root/$file" ]] || fail "$file is not installed"
done
# The units must start the server that was installed with them: /usr here,
# not the /usr/local of the units in the source tree.
for unit in greeting-server.service greeting-server-standalone.service greeting-server@.service \
  greeting-server-inetd@.service; do
  grep -q '^ExecStart=/usr/bin/server ' "$root/lib/systemd/system/$unit" ||
    fail "ExecStart= of $unit does not name /usr/bin/server"
done
# The installed README says first that the source tree is not installed,
# then is the README of the source.
readme=$root/share/doc/greeting/README.md
grep -q 'They describe the project.s source tree, which is not installed' "$readme" ||
  fail "the installed README has no preface"
tail -n "$(wc -l <"$source_dir/README.md")" "$readme" | cmp -s - "$source_dir/README.md" ||
  fail "the installed README does not end with the source's README"
echo "installed: 3 programs, 3 manual pages, 3 units, README and ${#docs[@]} docs"

# The manual is found where it was installed, and renders without a word
# on stderr.
if command -v man >/dev/null; then
  for page in server client tamsel; do
    errors=$(man -M "$root/share/man" 1 "$page" 2>&1 >/dev/null) || fail "man $page failed: $errors"
    [[ -z "$errors" ]] || fail "man $page: $errors"
  done
  echo "man: 3 pages render from the installed tree"
fi

start_server "$log" "$root/bin/server" "{port}"
expected=$'GOT: Welcome fair user\nSENT: hello\nGOT: howdy there!\n'
started=$SECONDS
got=$("$root/bin/client" 127.0.0.1 "$server_port" hello; echo x)
[[ "${got%x}" == "$expected" ]] || fail "installed client against installed server printed: ${got%x}"
# The exchange may end before the listener has written its line: wait for
# it (5 s, and a hundred times the exchange, keep a lost line from hanging).
wait_for_progress_lines "$log" 1 $((5 + 100 * (SECONDS - started))) || true
stop_server
grep -qx '[0-9]* child started' "$log" || fail "no progress line from the installed server: $(cat "$log")"
echo "exchange: the installed client and server agree"

got=$("$root/bin/tamsel" </dev/null | head -n 2)
[[ "$got" == $'This is correct: 1010\nThis isn\'t: 1010.  Why?' ]] || fail "installed tamsel printed: $got"
echo "tamsel: the installed program prints its report"

# Uninstall: every installed file goes, and of the directories only empty
# shared ones may stay.
DESTDIR=$dest bash "$source_dir/scripts/uninstall.sh" "$build_dir" /usr >/dev/null
rm -f "$log"
left=$(cd "$dest" && find . -mindepth 1 ! -type d)
[[ -z "$left" ]] || fail "left after uninstall: ${left//$'\n'/ }"
[[ ! -e "$root/share/doc/greeting" ]] || fail "share/doc/greeting is left after uninstall"
echo "uninstall: no file left, nor the doc directory"

# An uninstall that is not the install's match removes nothing. The setup
# of a package build on a machine that has the package: an install staged
# under DESTDIR, whose prefix holds the same files as a package put them
# there. $system stands for the machine's root, so that a wrong uninstall
# can do no harm outside this test.
system=$dest/system
stage=$dest/stage
DESTDIR=$stage cmake --install "$build_dir" --prefix "$system/usr" >/dev/null
mkdir -p "$system/usr"
cp -a "$stage$system/usr/." "$system/usr/"
# A stand-in for dpkg-query that says a package owns the staged server.
mkdir "$dest/fake-dpkg"
printf '%s\n' '#!/bin/sh' 'for path; do' \
  "  [ \"\$path\" = '$stage$system/usr/bin/server' ] && echo \"greeting: \$path\" && exit 0" \
  'done' 'exit 1' >"$dest/fake-dpkg/dpkg-query"
chmod +x "$dest/fake-dpkg/dpkg-query"
snapshot() { (cd "$dest" && find stage system -type f -exec sha256sum {} + | sort); }
before=$(snapshot)
page=$stage$system/usr/share/man/man1/server.1

# Each case: what differs from the install, the uninstall's environment
# and prefix, and what its refusal must name.
while IFS='|' read -r what env prefix says; do
  [[ "$what" != changed* ]] || { cp -p "$page" "$dest/page" && echo >>"$page"; }
  status=0
  # shellcheck disable=SC2086  # $env is one or two assignments
  out=$(env $env bash "$source_dir/scripts/uninstall.sh" "$build_dir" "$prefix" 2>&1) || status=$?
  [[ "$what" != changed* ]] || cp -p "$dest/page" "$page"
  ((status != 0)) || fail "uninstall with $what: status 0 ($out)"
  [[ "$out" == *"$says"* && "$out" == *"nothing was removed"* ]] ||
    fail "uninstall with $what: does not say \"$says\": $out"
  [[ "$(snapshot)" == "$before" ]] || fail "uninstall with $what removed or changed files: $out"
done <<CASES
no DESTDIR|DESTDIR=|$system/usr|give the same DESTDIR and PREFIX
another DESTDIR|DESTDIR=$dest|$system/usr|give the same DESTDIR and PREFIX
another PREFIX|DESTDIR=$stage|/usr/local|give the same DESTDIR and PREFIX
changed file|DESTDIR=$stage|$system/usr|$page
package file|DESTDIR=$stage PATH=$dest/fake-dpkg:$PATH|$system/usr|greeting: $stage$system/usr/bin/server
CASES
echo "uninstall: refused, removing nothing, without the install's DESTDIR or PREFIX, for a changed file and for a package's"

# The matching uninstall, given a relative DESTDIR, removes the staged
# files and leaves the system's copy.
(cd "$dest" && DESTDIR=stage bash "$source_dir/scripts/uninstall.sh" "$build_dir" "$system/usr" >/dev/null)
left=$(cd "$stage" && find . -mindepth 1 ! -type d)
[[ -z "$left" ]] || fail "left after the matching uninstall: ${left//$'\n'/ }"
[[ "$(snapshot)" == "$(grep ' system/' <<<"$before")" ]] || fail "the matching uninstall touched the system's files"
echo "uninstall: the matching one removes the staged files only"
