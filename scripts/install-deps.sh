#!/usr/bin/env bash
# Installs what building and testing need and a fresh Debian 12 machine may
# lack. Installs nothing when everything is there already.
set -euo pipefail

packages=(
  g++ cmake make           # the build
  libgtest-dev             # the tests
  util-linux procps        # prlimit, setpriv, ps for the fault tests
  iproute2                 # ss -K: a destroyed listening socket in the output tests
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
  wine wine64              # tamsel for Windows, built and run under Wine
  systemd                  # systemd-socket-activate, systemd-analyze for the unit checks
  strace                   # the unit check: the server's system calls against its filter
  mandoc                   # manual page lint
  man-db                   # man, to render the manual pages
  shellcheck               # make lint
  clang-format             # make lint
  clang-tidy               # make lint
  cppcheck                 # make lint
  haproxy                  # the balancer in front of several servers (haproxy tests)
  socat                    # HAProxy's runtime API: drain, ready, show stat (docs/cluster.md)
  lintian                  # make package, and the package test: the Debian package's check
  systemd-container        # systemd-nspawn: the simulated hosts of the hosts tests
  nftables                 # the hosts tests' network faults (drop, reset)
  keepalived               # the floating address of the two balancers (hosts tests)
  curl                     # the hosts tests: HAProxy's metrics and stats page
  netcat-openbsd           # nc, as the README shows it: the tests of how a connection ends
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "all build and test dependencies are installed"
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=()
[[ $(id -u) == 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
"${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
