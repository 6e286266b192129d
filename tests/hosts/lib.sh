# Simulated hosts for the tests under tests/hosts: each host is this
# machine's own root filesystem under an overlay (so the host's writes stay
# in a directory of the run), its own network namespace, and systemd booted
# as PID 1 in it by systemd-nspawn, with the project's package installed.
# The hosts are joined by a bridge in a namespace of the run's own, on
# documentation addresses (192.0.2.0/24, 2001:db8::/64) with no default
# route, so no packet leaves the machine.
#
# Source it from bash, as root:
#   hosts_init DEB_DIR       # run dir, cleanup trap, the bridge; DEB_DIR
#                            # holds the package greeting_*.deb
#   host_up NAME ADDR4 ADDR6 # boots a host, installs the package; returns
#                            # once the host's systemd has finished booting
#   host_run NAME CMD...     # CMD inside the host (its systemd, files, network)
#   host_net NAME CMD...     # a program of this machine in the host's
#                            # network namespace only
#   host_net_up NAME ADDR4 ADDR6
#                            # a host that is a network namespace on the
#                            # bridge and nothing more (no systemd, no
#                            # package): a client machine for host_net
#   host_wire NAME1 NAME2 IF ADDR1 ADDR2
#                            # a link of their own between two hosts (a
#                            # cable, or a VLAN no other host is on):
#                            # interface IF in each, with ADDR1/24, ADDR2/24
#   host_cpu_quota NAME PCT  # every process of the host held to PCT% of one
#                            # core ("max" lifts it)
#   host_kill NAME           # powers the host off at once
#   host_start NAME          # boots a killed host again (same disk, addresses)
#   host_balancer_setup NAME [SCRIPT]
#                            # a balancer host set up from the package's
#                            # examples as docs/cluster.md writes it
#   hosts_cleanup            # removes everything the run made (also the trap)
#
# Everything is named with the prefix gh<PID of the shell>: namespaces
# ghPID-NAME and ghPID-br, cgroups ghPID-NAME, the run directory
# /var/tmp/ghPID. hosts_init first removes what runs of this library
# left behind when they were killed (their shell no longer exists), so a
# killed run costs nothing but its disk space until the next one.
#
# A host NAME is at most 8 characters of [a-z0-9]: it names the veth
# interface in the bridge's namespace (IFNAMSIZ is 16).

hosts_prefix=gh$$
hosts_dir=/var/tmp/$hosts_prefix
hosts_bridge_ns=$hosts_prefix-br
# The deadline for a host's boot, the package's install and its power-off.
hosts_boot_seconds=${HOSTS_BOOT_SECONDS:-180}
declare -A hosts_nspawn_pid=()
declare -A hosts_leader=()
declare -a hosts_names=()

hosts_fail() {
  echo "hosts: $*" >&2
  return 1
}

# hosts_cgroup_parents: where a host gets a cgroup of its own, one line
# per hierarchy: in the cpu controller's (for host_cpu_quota) and in those
# systemd manages (name=systemd and the unified one on a hybrid machine, or
# the one unified hierarchy). nspawn makes the container's cgroups under
# the one it starts in; were that the root, every host, of this run or
# another, would share /payload and the systemd in each would manage the
# others' units. Each is under the cgroup that the test runs in, so that a
# quota on the test (the slow-machine pass) holds its hosts too.
hosts_cgroup_parents() {
  local line hierarchy path
  if [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
    path=$(sed -n 's/^0:://p' /proc/self/cgroup)
    echo "/sys/fs/cgroup${path%/}"
    return
  fi
  while IFS= read -r line; do
    hierarchy=${line#*:}
    path=${hierarchy#*:}
    hierarchy=${hierarchy%%:*}
    case ",$hierarchy," in
      *,cpu,*) [[ -d /sys/fs/cgroup/cpu ]] && echo "/sys/fs/cgroup/cpu${path%/}" ;;
      ,name=systemd,) echo "/sys/fs/cgroup/systemd${path%/}" ;;
      ,,) [[ -f /sys/fs/cgroup/unified/cgroup.procs ]] && echo "/sys/fs/cgroup/unified${path%/}" ;;
    esac
  done </proc/self/cgroup
}

# hosts_cgroups NAME: the host's cgroup in each hierarchy, the cpu
# controller's first.
hosts_cgroups() {
  local parent
  while read -r parent; do
    echo "$parent/$hosts_prefix-$1"
  done < <(hosts_cgroup_parents | awk '/\/cpu(\/|$)/ { print; next } { rest = rest $0 "\n" } END { printf "%s", rest }')
}

# hosts_cgroup_dirs PREFIX: the cgroups that a run with PREFIX made,
# wherever its test ran.
hosts_cgroup_dirs() {
  local root
  for root in /sys/fs/cgroup/cpu /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
    [[ -f "$root/cgroup.procs" ]] || continue
    find "$root" -mindepth 1 -maxdepth 4 -type d -name "$1-*" -prune 2>/dev/null
  done | sort -u
}

# hosts_cgroup_empty DIR [KEEP]: kills every process in the cgroup DIR and
# its children, then removes the children, and DIR too unless KEEP is given.
# A host's processes are exactly those of its cgroups: nspawn, the
# container's systemd and all it started. Processes that host_run entered
# the host with are in its PID namespace and die with its PID 1.
hosts_cgroup_empty() {
  local -
  set +e
  local dir=$1 keep=${2:-} pids cg
  [[ -d "$dir" ]] || return 0
  for _ in $(seq 1 200); do
    pids=$(find "$dir" -name cgroup.procs -exec cat {} + 2>/dev/null)
    [[ -z "$pids" ]] && break
    # shellcheck disable=SC2086 # one PID a word
    kill -KILL $pids 2>/dev/null
    sleep 0.05
  done
  while read -r cg; do
    [[ -n "$keep" && "$cg" == "$dir" ]] && continue
    for _ in $(seq 1 100); do
      rmdir "$cg" 2>/dev/null && break
      sleep 0.05
    done
  done < <(find "$dir" -depth -type d 2>/dev/null)
}

# hosts_remove_prefix PREFIX: removes what a run with PREFIX made: its
# containers and every process in them, mounts, namespaces, cgroups and
# directory. Tolerates everything already gone.
hosts_remove_prefix() {
  local -
  set +e
  local prefix=$1 dir=/var/tmp/$1 ns mnt cg
  while read -r cg; do
    [[ -n "$cg" ]] && hosts_cgroup_empty "$cg"
  done < <(hosts_cgroup_dirs "$prefix")
  # Mounts under the run dir, deepest first.
  while read -r mnt; do
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null
  done < <(awk -v d="$dir/" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r)
  for ns in /run/netns/"$prefix"-*; do
    [[ -e "$ns" ]] && ip netns delete "${ns##*/}" 2>/dev/null
  done
  [[ -d "$dir" ]] && rm -rf --one-file-system "$dir"
  return 0
}

# hosts_sweep: removes the leftovers of killed runs: prefixes whose shell
# no longer exists.
hosts_sweep() {
  local path prefix pid paths=(/var/tmp/gh[0-9]* /run/netns/gh[0-9]*-*)
  mapfile -t -O ${#paths[@]} paths < <(hosts_cgroup_dirs 'gh[0-9]*')
  for path in "${paths[@]}"; do
    [[ -e "$path" ]] || continue
    prefix=${path##*/}
    prefix=${prefix%%-*}
    pid=${prefix#gh}
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    [[ "$prefix" == "$hosts_prefix" || ! -d /proc/$pid ]] || continue
    hosts_remove_prefix "$prefix"
  done
}

hosts_cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  hosts_remove_prefix "$hosts_prefix"
  return $status
}

# hosts_init DEB_DIR
hosts_init() {
  local deb_dir=$1
  [[ $(id -u) == 0 ]] || { hosts_fail "must run as root"; return 1; }
  local tool
  for tool in systemd-nspawn nsenter ip; do
    command -v "$tool" >/dev/null || { hosts_fail "no $tool (scripts/install-deps.sh installs it)"; return 1; }
  done
  hosts_deb_dir=$(cd "$deb_dir" && pwd) || return 1
  compgen -G "$hosts_deb_dir/greeting_*.deb" >/dev/null ||
    { hosts_fail "no greeting_*.deb in $hosts_deb_dir"; return 1; }
  hosts_sweep
  trap 'hosts_cleanup; exit 130' INT
  trap 'hosts_cleanup; exit 143' TERM
  trap hosts_cleanup EXIT
  mkdir -p "$hosts_dir" || return 1
  ip netns add "$hosts_bridge_ns" || return 1
  ip -n "$hosts_bridge_ns" link add br0 type bridge || return 1
  ip -n "$hosts_bridge_ns" link set br0 up || return 1
  ip -n "$hosts_bridge_ns" link set lo up
}

# hosts_ns NAME: the host's network namespace.
hosts_ns() { echo "$hosts_prefix-$1"; }

# hosts_boot NAME: starts systemd-nspawn over the host's root and waits
# until its systemd has finished booting.
hosts_boot() {
  local name=$1 dir=$hosts_dir/$1 cg pid leader state cgroups
  cgroups=$(hosts_cgroups "$name")
  for cg in $cgroups; do mkdir -p "$cg" || return 1; done
  # In the host's cgroups from the start, so every process of the host is
  # in them; --keep-unit: no unit or scope of this machine's systemd. The
  # console is passive (no getty, no output) and nspawn's own messages go
  # to nspawn.log. CAP_NET_ADMIN, which nspawn grants with a network of the
  # container's own but not with a namespace given by path: the host's
  # services manage its network (keepalived adds and removes the floating
  # address), and the network is the host's alone.
  (
    for cg in $cgroups; do echo "$BASHPID" >"$cg/cgroup.procs" || exit 1; done
    exec systemd-nspawn --quiet --register=no --keep-unit --console=passive --capability=CAP_NET_ADMIN \
      -D "$dir/root" -M "$name" --network-namespace-path="/run/netns/$(hosts_ns "$name")" \
      --bind-ro="$hosts_deb_dir:/pkg" -b systemd.firstboot=0 \
      </dev/null >"$dir/nspawn.log" 2>&1
  ) &
  pid=$!
  # Not a job of the test's shell: no "Killed" report when it is powered off.
  disown "$pid"
  echo "$pid" >"$dir/nspawn.pid"
  hosts_nspawn_pid[$name]=$pid
  # The leader: nspawn's child whose PID namespace is the container's.
  leader=
  local deadline=$((SECONDS + hosts_boot_seconds))
  while ((SECONDS < deadline)); do
    kill -0 "$pid" 2>/dev/null || { hosts_fail "$name: systemd-nspawn ended: $(cat "$dir/nspawn.log")"; return 1; }
    for leader in $(<"/proc/$pid/task/$pid/children"); do
      [[ "$(readlink "/proc/$leader/ns/pid")" != "$(readlink /proc/self/ns/pid)" &&
        "$(cat "/proc/$leader/comm" 2>/dev/null)" == systemd ]] && break 2
    done
    leader=
    sleep 0.1
  done
  [[ -n "$leader" ]] || { hosts_fail "$name: no container leader within ${hosts_boot_seconds}s"; return 1; }
  echo "$leader" >"$dir/leader.pid"
  hosts_leader[$name]=$leader
  # "running", or "degraded" if some unit of this machine's failed in the
  # container: either way the boot is over.
  while ((SECONDS < deadline)); do
    state=$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null)
    case $state in
      running | degraded) return 0 ;;
    esac
    kill -0 "$pid" 2>/dev/null || { hosts_fail "$name: systemd-nspawn ended: $(cat "$dir/nspawn.log")"; return 1; }
    sleep 0.2
  done
  hosts_fail "$name: not booted within ${hosts_boot_seconds}s (state: $state)"
}

# hosts_link NAME ADDR4 ADDR6: the host's network namespace, joined to the
# bridge at eth0 with its addresses.
hosts_link() {
  local name=$1 addr4=$2 addr6=$3 ns link
  [[ "$name" =~ ^[a-z0-9]{1,8}$ ]] || { hosts_fail "host name '$name': 1 to 8 of [a-z0-9]"; return 1; }
  ns=$(hosts_ns "$name")
  link=v$name
  ip netns add "$ns" || return 1
  ip -n "$hosts_bridge_ns" link add "$link" type veth peer name eth0 netns "$ns" || return 1
  ip -n "$hosts_bridge_ns" link set "$link" master br0 up || return 1
  ip -n "$ns" link set lo up
  ip -n "$ns" link set eth0 up || return 1
  ip -n "$ns" addr add "$addr4/24" dev eth0 || return 1
  # nodad: usable at once, no duplicate detection to wait for.
  ip -n "$ns" addr add "$addr6/64" dev eth0 nodad || return 1
}

# host_net_up NAME ADDR4 ADDR6
host_net_up() {
  [[ ! -e /run/netns/$(hosts_ns "$1") ]] || { hosts_fail "$1 is already up"; return 1; }
  hosts_link "$@"
}

# host_wire NAME1 NAME2 IF ADDR1 ADDR2: both hosts' network namespaces
# must exist (host_up or host_net_up); the link goes with them.
host_wire() {
  local ns1 ns2
  ns1=$(hosts_ns "$1")
  ns2=$(hosts_ns "$2")
  [[ -e /run/netns/$ns1 && -e /run/netns/$ns2 ]] || { hosts_fail "no host $1 or $2"; return 1; }
  ip -n "$ns1" link add "$3" type veth peer name "$3" netns "$ns2" || return 1
  ip -n "$ns1" addr add "$4/24" dev "$3" || return 1
  ip -n "$ns2" addr add "$5/24" dev "$3" || return 1
  ip -n "$ns1" link set "$3" up || return 1
  ip -n "$ns2" link set "$3" up
}

# host_up NAME ADDR4 ADDR6
host_up() {
  local name=$1 addr4=$2 addr6=$3 dir=$hosts_dir/$1 ns link
  [[ "$name" =~ ^[a-z0-9]{1,8}$ ]] || { hosts_fail "host name '$name': 1 to 8 of [a-z0-9]"; return 1; }
  [[ -z "${hosts_leader[$name]+x}" ]] || { hosts_fail "$name is already up"; return 1; }
  ns=$(hosts_ns "$name")
  link=v$name
  mkdir -p "$dir/up" "$dir/work" "$dir/root" || return 1

  ip netns add "$ns" || return 1
  ip -n "$hosts_bridge_ns" link add "$link" type veth peer name eth0 netns "$ns" || return 1
  ip -n "$hosts_bridge_ns" link set "$link" master br0 up || return 1
  ip -n "$ns" link set lo up
  ip -n "$ns" link set eth0 up || return 1
  ip -n "$ns" addr add "$addr4/24" dev eth0 || return 1
  # nodad: usable at once, no duplicate detection to wait for.
  ip -n "$ns" addr add "$addr6/64" dev eth0 nodad || return 1

  mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/up,workdir=$dir/work" "$dir/root" || return 1
  # Services this machine enables (haproxy, a database, timers) stay off in
  # the host unless a test enables them: their links are removed in the
  # overlay only. Targets stay.
  local wants
  for wants in "$dir"/root/etc/systemd/system/*.wants/*; do
    [[ -e "$wants" || -L "$wants" ]] || continue
    [[ "$wants" == *.target ]] && continue
    rm -f "$wants"
  done
  echo "$name" >"$dir/root/etc/hostname"

  hosts_names+=("$name")
  hosts_boot "$name" || return 1
  local deb
  # The newest, should the directory hold several.
  deb=$(find "$hosts_deb_dir" -maxdepth 1 -name 'greeting_*.deb' -printf '%T@ %f\n' | sort -n | tail -1)
  deb=${deb#* }
  host_run "$name" env DEBIAN_FRONTEND=noninteractive dpkg -i "/pkg/$deb" >"$dir/dpkg.log" 2>&1 ||
    { hosts_fail "$name: the package did not install: $(cat "$dir/dpkg.log")"; return 1; }
}

# host_run NAME CMD...
host_run() {
  local name=$1
  shift
  [[ -n "${hosts_leader[$name]:-}" ]] || { hosts_fail "no host $name up"; return 1; }
  nsenter -t "${hosts_leader[$name]}" -a "$@"
}

# host_net NAME CMD...
host_net() {
  local name=$1
  shift
  ip netns exec "$(hosts_ns "$name")" "$@"
}

# host_cpu_quota NAME PCT
host_cpu_quota() {
  local cg cgroups
  # The first is the cpu controller's.
  mapfile -t cgroups < <(hosts_cgroups "$1")
  cg=${cgroups[0]}
  [[ -d "$cg" ]] || { hosts_fail "no host $1"; return 1; }
  if [[ -f "$cg/cpu.cfs_quota_us" ]]; then
    echo 100000 >"$cg/cpu.cfs_period_us" || return 1
    if [[ "$2" == max ]]; then
      echo -1 >"$cg/cpu.cfs_quota_us"
    else
      echo $(($2 * 1000)) >"$cg/cpu.cfs_quota_us"
    fi
  else
    if [[ "$2" == max ]]; then
      echo "max 100000" >"$cg/cpu.max"
    else
      echo "$(($2 * 1000)) 100000" >"$cg/cpu.max"
    fi
  fi
}

# host_kill NAME
host_kill() {
  local name=$1 pid leader cg
  leader=${hosts_leader[$name]:-}
  pid=${hosts_nspawn_pid[$name]:-}
  [[ -n "$leader" ]] || { hosts_fail "no host $name up"; return 1; }
  # Off the bridge first, as a machine without power: its peers get no
  # answer at all (no reset from a kernel that no longer serves the port)
  # and their packets to it go nowhere.
  ip -n "$hosts_bridge_ns" link set "v$name" nomaster
  # SIGKILL to a PID namespace's init kills every process in it at once;
  # nspawn then ends.
  kill -KILL "$leader" 2>/dev/null
  local deadline=$((SECONDS + hosts_boot_seconds))
  while [[ -d /proc/$pid ]] && ((SECONDS < deadline)); do sleep 0.05; done
  unset "hosts_leader[$name]"
  unset "hosts_nspawn_pid[$name]"
  # Whatever is left, and the container's cgroups; the host's own stay,
  # with its CPU quota.
  for cg in $(hosts_cgroups "$name"); do hosts_cgroup_empty "$cg" keep; done
  [[ ! -d /proc/$pid ]] || { hosts_fail "$name: nspawn did not end"; return 1; }
}

# host_start NAME
host_start() {
  local name=$1
  [[ -d "$hosts_dir/$name/root/etc" ]] || { hosts_fail "no host $name was made"; return 1; }
  [[ -z "${hosts_leader[$name]:-}" ]] || { hosts_fail "$name is up"; return 1; }
  # On the bridge before it boots, as a machine has its link at power-on:
  # its services start with their peers in reach.
  ip -n "$hosts_bridge_ns" link set "v$name" master br0
  hosts_boot "$name" || return 1
}

# For the test scripts that source this file:
#   skip MESSAGE          # the test cannot run here: exit 77, or 1 under CI
#   fail MESSAGE          # the test (or, inside run_case, the case) fails
#   wait_until SECONDS CMD...
#                         # true once CMD succeeds (its output discarded),
#                         # polled every 50 ms; false at the deadline
#   kill_tree PID [SIGNAL]
#                         # PID and every process it started, children
#                         # first, by pid (SIGTERM unless given)
#   run_case NAME         # runs case_NAME as below; failed names go to
#                         # the caller's array "failed"
#   interrupted STATUS    # for the INT and TERM traps of a run_case script

skip() {
  echo "SKIP: $*"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# shellcheck disable=SC2317  # also run by EXIT traps
kill_tree() {
  local children child signal=${2:-TERM}
  children=$(cat /proc/"$1"/task/*/children 2>/dev/null) || true
  for child in $children; do kill_tree "$child" "$signal"; done
  kill -"$signal" "$1" 2>/dev/null || true
}

# run_case runs case_NAME in a subshell, so that a failing command ends only
# that case (not in a condition, where bash would ignore set -e), and in the
# background, so that an interruption is handled at once: the case is
# ended, then the hosts are removed.
case_pid=
interrupted() {
  [[ -n "$case_pid" ]] && kill_tree "$case_pid" KILL
  hosts_cleanup
  exit "$1"
}
run_case() {
  local t0=$SECONDS status
  echo "--- $1"
  set +e
  (
    set -e
    "case_$1"
  ) &
  case_pid=$!
  wait "$case_pid"
  status=$?
  case_pid=
  set -e
  if ((status == 0)); then
    echo "ok: $1 ($((SECONDS - t0)) s)"
  else
    echo "FAIL: $1"
    failed+=("$1")
  fi
}

# host_balancer_setup NAME [SCRIPT]: the balancer host NAME set up as
# docs/cluster.md writes it, step by step: without the package, its example
# files taken out of the package file (/pkg in the host) into
# /root/greeting, HAProxy with the server-state drop-in, keepalived with
# its drop-in; then HAProxy (re)started with the configuration and
# keepalived started. The example lists three server hosts; the hosts
# tests have two, srv1 and srv2. SCRIPT, if given, runs in the host's bash
# before HAProxy and keepalived start, with $examples the examples'
# directory: the set-up of another document (docs/monitoring.md). The
# steps' output is in the run directory's NAME/setup.log.
host_balancer_setup() {
  local name=$1 extra=${2:-} log=$hosts_dir/$1/setup.log
  host_run "$name" dpkg --purge greeting >"$log" 2>&1 || { hosts_fail "$name: the package's removal failed"; return 1; }
  # shellcheck disable=SC2016 # run by the host's shell
  host_run "$name" bash -euo pipefail -c '
    cd /root
    mkdir greeting
    dpkg-deb -x /pkg/greeting_*.deb greeting
    examples=/root/greeting/usr/share/doc/greeting/examples
    cp /etc/haproxy/haproxy.cfg /etc/haproxy/haproxy.cfg.orig
    cp $examples/haproxy.cfg /etc/haproxy/haproxy.cfg
    sed -i "/^ *server s[56] /d" /etc/haproxy/haproxy.cfg
    mkdir -p /etc/systemd/system/haproxy.service.d
    cp $examples/haproxy-server-state.conf /etc/systemd/system/haproxy.service.d/server-state.conf
    cp $examples/haproxy-keepalived.conf /etc/systemd/system/haproxy.service.d/keepalived.conf
    echo 1 >/var/lib/haproxy/server-state
    cp $examples/keepalived.conf /etc/keepalived/keepalived.conf
    mkdir -p /etc/systemd/system/keepalived.service.d
    cp $examples/keepalived-haproxy.conf /etc/systemd/system/keepalived.service.d/haproxy.conf
    cp $examples/vrrp-link.nft /etc/vrrp-link.nft
    echo "include \"/etc/vrrp-link.nft\"" >>/etc/nftables.conf
    systemctl -q enable nftables.service
    systemctl restart nftables.service
    eval "$1"
    systemctl daemon-reload
    haproxy -c -q -f /etc/haproxy/haproxy.cfg
    systemctl -q enable haproxy.service keepalived.service
    systemctl reload-or-restart haproxy.service
    systemctl start keepalived.service' setup "$extra" >>"$log" 2>&1 ||
    { hosts_fail "$name: the documented set-up failed: $(tail -n 5 "$log")"; return 1; }
}
