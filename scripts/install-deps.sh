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
  clang-14                 # make check-fuzz: the fuzz targets' compiler
  libclang-rt-14-dev       # make check-fuzz: clang's libFuzzer and sanitizer runtimes
  haproxy                  # the balancer in front of several servers (haproxy tests)
  socat                    # HAProxy's runtime API: drain, ready, show stat (docs/cluster.md)
  debhelper dpkg-dev       # make package: dpkg-buildpackage with debhelper (debian/)
  lintian                  # make package, and the package test: the Debian package's check
  systemd-container        # systemd-nspawn: the simulated hosts of the hosts tests
  nftables                 # the hosts tests' network faults (drop, reset)
  keepalived               # the floating address of the two balancers (hosts tests)
  curl jq                  # the hosts tests: HAProxy's metrics and stats page, Prometheus's API
  prometheus prometheus-alertmanager  # the monitoring examples: promtool, amtool, the monitoring host
  prometheus-blackbox-exporter prometheus-node-exporter  # its probes, and the hosts' exporters
  python3-minimal          # the hosts tests: forged VRRP adverts (tests/hosts/vrrp_advert.py)
  netcat-openbsd           # nc, as the README shows it: the tests of how a connection ends
  openbsd-inetd ucspi-tcp  # the super-servers test: inetd and tcpserver run server -i
)

# The daemons that this script disables again after installing them (see
# below), by package: the unit and the init script. The super-servers, and
# Prometheus's, which the tests run only in simulated hosts of their own.
declare -A daemons=([openbsd-inetd]="inetd.service openbsd-inetd"
  [prometheus]="prometheus.service prometheus"
  [prometheus-alertmanager]="prometheus-alertmanager.service prometheus-alertmanager"
  [prometheus-blackbox-exporter]="prometheus-blackbox-exporter.service prometheus-blackbox-exporter"
  [prometheus-node-exporter]="prometheus-node-exporter.service prometheus-node-exporter")

# xinetd conflicts with openbsd-inetd (both are Debian's inet-superserver),
# so it is not installed: its package is fetched and unpacked here, and the
# super-servers test runs /var/cache/greeting-deps/xinetd/usr/sbin/xinetd.
# What it needs beside it (libwrap0, libtirpc3) comes with openbsd-inetd.
xinetd_dir=/var/cache/greeting-deps

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
need_xinetd=false
[[ -x /usr/sbin/xinetd || -x "$xinetd_dir/xinetd/usr/sbin/xinetd" ]] || need_xinetd=true
if ((${#missing[@]} == 0)) && [[ $need_xinetd == false ]]; then
  echo "all build and test dependencies are installed"
  exit 0
fi

sudo=()
[[ $(id -u) == 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update
if ((${#missing[@]} > 0)); then
  echo "installing: ${missing[*]}"
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
  # A daemon that this script installed only serves the tests, which
  # start their own: its postinst enabled it (and started it where systemd
  # or an init runs), so it is stopped and disabled again, for the boot of
  # this machine and of the simulated hosts, which overlay its /. One that
  # was installed before is left as it is.
  for p in "${missing[@]}"; do
    [[ -n "${daemons[$p]:-}" ]] || continue
    read -r unit script <<<"${daemons[$p]}"
    if [[ -d /run/systemd/system ]]; then
      "${sudo[@]}" systemctl disable --now "$unit"
    else
      "${sudo[@]}" systemctl disable "$unit" 2>/dev/null || true
      "${sudo[@]}" invoke-rc.d "$script" stop 2>/dev/null || true
    fi
    "${sudo[@]}" update-rc.d "$script" disable >/dev/null
  done
fi
if [[ $need_xinetd == true ]]; then
  echo "fetching and unpacking xinetd into $xinetd_dir"
  "${sudo[@]}" mkdir -p "$xinetd_dir"
  (cd "$xinetd_dir" && "${sudo[@]}" rm -rf xinetd xinetd_*.deb &&
    "${sudo[@]}" apt-get download xinetd && "${sudo[@]}" dpkg-deb -x xinetd_*.deb xinetd)
fi
