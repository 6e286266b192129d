#!/usr/bin/env bash
# The slow-machine pass: runs a command (in `make check`, the debug build's
# tests) on a machine made slower and burstier than any CI machine.
# Everything the command starts runs inside a CPU quota of a fraction of one
# core, set through the cgroup cpu controller: the processes together may
# use QUOTA microseconds of CPU per PERIOD, then wait for the next period,
# however many cores are idle. Forks, exits and sanitizer start-ups take
# several times longer than on the slowest CI machine, and the group stalls
# for most of each period once it has used its share, so that a test which
# assumes an order that nothing promises, or a deadline that was not derived
# from what it measured, fails here first.
#
# Usage: slow_pass.sh COMMAND [ARG...]
#   e.g. scripts/slow_pass.sh ctest --preset slow-machine
# Environment:
#   SLOW_PASS_CPU        the quota in percent of one core (default 40)
#   SLOW_PASS_PERIOD_US  the quota's period in microseconds (default 100000)
#
# The group is a child cgroup that this script creates, named
# greeting-slow-pass.PID: on cgroup v1 in the cpu hierarchy
# (cpu.cfs_quota_us, cpu.cfs_period_us), on cgroup v2 in the unified
# hierarchy (cpu.max; +cpu is enabled in the parent's cgroup.subtree_control
# when it is not yet). It is made under the cgroup this script runs in, or
# failing that under the hierarchy's top. COMMAND joins it before it starts,
# so every process it starts is in it too. At the end, also after a failure
# or an interruption (SIGINT, SIGTERM, SIGHUP), every process still in the
# group is ended by its pid and the group is removed.
#
# Where no cgroup cpu controller can be used (not root, no such hierarchy,
# a parent that does not allow it) the pass says so and is skipped with
# status 0; under CI (CI=true) that is a failure (1), as a missing tool is.
# Otherwise the exit status is COMMAND's.
set -euo pipefail

percent=${SLOW_PASS_CPU:-40}
period=${SLOW_PASS_PERIOD_US:-100000}
name=greeting-slow-pass

if (($# == 0)); then
  echo "Usage: slow_pass.sh COMMAND [ARG...]"
  exit 2
fi
if ! [[ $percent =~ ^[1-9][0-9]*$ ]] || ((percent > 100)); then
  echo "slow pass: SLOW_PASS_CPU must be a percent of one core, 1 to 100, not '$percent'"
  exit 2
fi
if ! [[ $period =~ ^[1-9][0-9]*$ ]] || ((period < 1000 || period > 1000000)); then
  echo "slow pass: SLOW_PASS_PERIOD_US must be 1000 to 1000000, not '$period'"
  exit 2
fi
quota=$((period * percent / 100))
((quota >= 1000)) || quota=1000 # the kernel's smallest quota

# skip REASON: the pass cannot run here.
skip() {
  echo "slow pass SKIPPED: $1"
  echo "slow pass: it needs root and a cgroup cpu controller (cgroup v1 cpu, or v2 with +cpu)"
  if [[ "${CI:-}" == true ]]; then
    echo "slow pass: FAILED: required under CI"
    exit 1
  fi
  exit 0
}

# mount_of KIND: the mount point of the cgroup v1 hierarchy with the cpu
# controller (KIND v1) or of the cgroup v2 hierarchy (KIND v2), and the
# hierarchy path that it shows at its top, as "MOUNT_POINT ROOT".
# Fields of mountinfo: 4 the root, 5 the mount point, then after "-" the
# file system type, the source and the super block options.
mount_of() {
  awk -v kind="$1" '{
      for (i = 7; i <= NF && $i != "-"; i++) {}
      type = $(i + 1); options = "," $(i + 3) ","
      if ((kind == "v1" && type == "cgroup" && options ~ /,cpu,/) ||
          (kind == "v2" && type == "cgroup2")) { print $5, $4; exit }
    }' /proc/self/mountinfo
}

# own_path KIND: this process's cgroup in that hierarchy (/proc/self/cgroup:
# "ID:CONTROLLERS:PATH", CONTROLLERS empty for v2).
own_path() {
  awk -F: -v kind="$1" '
      kind == "v2" && $1 == "0" && $2 == "" { print $3; exit }
      kind == "v1" && ("," $2 ",") ~ /,cpu,/ { print $3; exit }' /proc/self/cgroup
}

# parents KIND MOUNT ROOT: where the group may be made, best first: under
# this process's own cgroup, then under the top of the mounted hierarchy.
parents() {
  local own
  own=$(own_path "$1")
  if [[ -n $own && $own == "$3"* ]]; then
    own=${own#"$3"}
    [[ -d "$2/${own#/}" && "$2/${own#/}" != "$2/" ]] && echo "$2/${own#/}"
  fi
  echo "$2"
}

# remove_stale PARENT: groups of earlier runs whose script was killed
# outright (SIGKILL gives no chance to clean up), if nothing is left in them.
remove_stale() {
  local dir pid
  for dir in "$1/$name".*; do
    [[ -d $dir ]] || continue
    pid=${dir##*.}
    [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null && continue
    [[ -s "$dir/cgroup.procs" ]] || rmdir "$dir" 2>/dev/null || true
  done
}

# try_v1 PARENT / try_v2 PARENT: makes the group under PARENT and sets its
# quota; sets group. Fails, leaving nothing behind, where that is refused.
try_v1() {
  local dir=$1/$name.$$
  mkdir "$dir" 2>/dev/null || return 1
  group=$dir
  if [[ -f "$dir/cpu.cfs_quota_us" ]] &&
    { echo "$period" >"$dir/cpu.cfs_period_us" && echo "$quota" >"$dir/cpu.cfs_quota_us"; } 2>/dev/null; then
    interface="cgroup v1, cpu.cfs_quota_us $quota of cpu.cfs_period_us $period"
    return 0
  fi
  rmdir "$dir"
  group=
  return 1
}

try_v2() {
  local parent=$1 dir=$1/$name.$$
  grep -qw cpu "$parent/cgroup.controllers" 2>/dev/null || return 1
  if ! grep -qw cpu "$parent/cgroup.subtree_control"; then
    # Refused where the parent holds processes itself and is not the top.
    echo +cpu 2>/dev/null >"$parent/cgroup.subtree_control" || return 1
  fi
  mkdir "$dir" 2>/dev/null || return 1
  group=$dir
  if [[ -f "$dir/cpu.max" ]] && { echo "$quota $period" >"$dir/cpu.max"; } 2>/dev/null; then
    interface="cgroup v2, cpu.max $quota $period"
    return 0
  fi
  rmdir "$dir"
  group=
  return 1
}

# processes_in GROUP: the ids of the processes in the group.
processes_in() { cat "$1/cgroup.procs" 2>/dev/null || true; }

# empty_group: ends every process left in the group, by its pid: SIGTERM
# first, SIGKILL to those still there a second later. Only the command and
# what it started can be in it.
empty_group() {
  local round pids pid signal=TERM
  for round in $(seq 1 100); do
    pids=$(processes_in "$group")
    [[ -z $pids ]] && return 0
    if ((round == 1)); then
      echo "slow pass: ending what is left in the group: $(echo "$pids" | tr '\n' ' ')"
    fi
    ((round <= 10)) || signal=KILL
    for pid in $pids; do kill -s "$signal" "$pid" 2>/dev/null || true; done
    sleep 0.1
  done
  echo "slow pass: processes still in $group: $(processes_in "$group" | tr '\n' ' ')"
  return 1
}

group=
child=
cleanup() {
  local status=$?
  trap - EXIT INT TERM HUP
  if [[ -n $group ]]; then
    empty_group || status=1
    if [[ -n $child ]]; then
      wait "$child" 2>/dev/null || true
    fi
    # The group is gone once its last process is, which may take a moment
    # after the exit.
    for _ in $(seq 1 50); do
      rmdir "$group" 2>/dev/null && break
      sleep 0.1
    done
    if [[ -d $group ]]; then
      echo "slow pass: could not remove $group"
      status=1
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

interface=
v1=$(mount_of v1)
v2=$(mount_of v2)
if [[ -n $v1 ]]; then
  # shellcheck disable=SC2086  # "MOUNT_POINT ROOT"
  for parent in $(parents v1 $v1); do
    remove_stale "$parent"
    try_v1 "$parent" && break
  done
fi
if [[ -z $group && -n $v2 ]]; then
  # shellcheck disable=SC2086  # "MOUNT_POINT ROOT"
  for parent in $(parents v2 $v2); do
    remove_stale "$parent"
    try_v2 "$parent" && break
  done
fi
if [[ -z $group ]]; then
  [[ -n $v1 || -n $v2 ]] || skip "no cgroup hierarchy is mounted"
  [[ $(id -u) == 0 ]] || skip "not running as root, and no cgroup here is delegated to uid $(id -u)"
  skip "no child group with a cpu quota could be made (${v1:+cgroup v1 cpu at ${v1%% *}}${v1:+${v2:+; }}${v2:+cgroup v2 at ${v2%% *}})"
fi

# run_in_group COMMAND...: runs the command in the group; its status.
# The subshell joins the group, then becomes the command, which so starts
# inside it. It runs in the background so that a signal to this script is
# handled at once; its standard input stays this script's.
run_in_group() {
  local start=$SECONDS status=0
  echo "slow pass: $percent% of one core ($interface) in $group for: $*"
  (
    echo "$BASHPID" >"$group/cgroup.procs"
    exec "$@"
  ) <&0 &
  child=$!
  wait "$child" || status=$?
  child=
  echo "slow pass: status $status after $((SECONDS - start)) s at $percent% of one core"
  return "$status"
}

run_in_group "$@"
