#!/usr/bin/env bash
# cluster.sh: greeting servers behind HAProxy on one machine.
#
#   cluster.sh N PORT             runs N servers on 127.0.0.1, ports PORT+1
#                                 to PORT+N, behind HAProxy on PORT, in the
#                                 foreground, until SIGTERM or SIGINT
#   cluster.sh sessions RUN_DIR   prints each instance's current sessions
#                                 and state: "s1 0 UP"
#   cluster.sh restart RUN_DIR I  drains instance I, stops it, starts a new
#                                 server on a free port and puts it back in
#                                 the rotation
#
# Stopping ends everything the cluster started, by process group: the
# balancer, every server (replacements included) and their handlers. A
# script stops it with SIGTERM: started with & from a non-interactive shell,
# it ignores SIGINT, and a shell cannot take back a signal it was started
# with ignored. A stop completes whatever signals arrive meanwhile. Stopped
# during start-up, it exits with 128 + the signal's number; stopped once
# running, with 0.
#
# Environment (for N PORT):
#   SERVER               the server binary (default: the release build of
#                        this checkout, build/release/socket/server)
#   SERVER_OPTIONS       options given to every server (default "-s 0": the
#                        per-address limit is the balancer's job, since every
#                        connection reaches the servers from its address)
#   HAPROXY              the haproxy binary (default: haproxy on the PATH,
#                        else /usr/sbin/haproxy)
#   RUN_DIR              the run directory (default: a new temporary one,
#                        removed at the end); one cluster at a time
#   GREETING_BIND        the balancer's address (default 127.0.0.1; "::"
#                        takes IPv4 and IPv6 clients)
#   GREETING_PER_SOURCE  connections at once per client address at the
#                        balancer (default 32)
# For restart, SERVER names a new binary to run instead of the cluster's.
#
# The run directory holds the generated haproxy.cfg, the runtime API socket
# admin.sock, haproxy.pid, and per instance sI.pid and sI.log (its progress
# lines and errors, a replacement's appended). What the cluster needs only
# while it runs (pid files, the socket, locks) is removed when it stops; the
# logs and haproxy.cfg stay. The sessions and restart commands talk to the
# runtime API with socat.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# listening PORT, from the checkout's shared shell helpers.
# shellcheck source=scripts/lib.sh
source "$here/../../scripts/lib.sh"
template=$here/haproxy.cfg
start_deadline_s=10
# A drained instance keeps a silent client's connection for the server's
# 30 s receive limit; restart waits that long and a little more.
drain_deadline_s=45
# A server's per-address limit when SERVER_OPTIONS set none (the server's
# default), and its total limit (-c).
server_default_per_source=32
server_default_total=512

server_pids=()
haproxy_pid=
made_run_dir=
run_dir=
count=0
ready=0
stopping=0

# die MESSAGE: reports a failure; the EXIT trap, once set, stops what runs.
die() {
  echo "cluster.sh: $*" >&2
  exit 1
}

usage() {
  cat >&2 <<EOF
Usage: $0 N PORT              (servers on PORT+1..PORT+N, balancer on PORT)
       $0 sessions RUN_DIR    (current sessions and state per instance)
       $0 restart RUN_DIR I   (drain, stop and replace instance I)
EOF
  exit 2
}

# check_ports_free PORT...: stops unless the ports are free, so that a
# socket already there is not taken for one of ours while it starts.
check_ports_free() {
  local port
  for port in "$@"; do
    if listening "$port"; then die "port $port is in use"; fi
  done
}

# owns_port PID PORT: true when PID itself listens on TCP port PORT, not
# some other program that took the port meanwhile.
owns_port() {
  ss -ltnpH "sport = :$2" 2>/dev/null | grep -q "pid=$1,"
}

# wait_listening PID PORT: waits until PID listens on PORT; false if PID
# ends first or the start deadline passes.
wait_listening() {
  local pid=$1 port=$2 end=$((SECONDS + start_deadline_s))
  while ((SECONDS < end)); do
    kill -0 "$pid" 2>/dev/null || return 1
    owns_port "$pid" "$port" && return 0
    sleep 0.02
  done
  return 1
}

# alive PID: true while the process runs; a zombie has ended.
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# start_time PID: the process's start time (in clock ticks since boot), by
# which a pid file tells its process from a later one given the same pid.
start_time() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r -a fields <<<"${stat##*) }"
  echo "${fields[19]}"
}

# group_members PGID: the processes of the group that have not ended.
group_members() {
  ps -e -o pid=,pgid=,stat= | awk -v g="$1" '$2 == g && $3 !~ /^Z/ { print $1 }'
}

# stop_group PGID: ends a server and every handler it started. Each server
# leads a process group of its own, which its handlers share. The whole
# group gets SIGTERM; the listener may hold one more handler back (it
# blocks stop signals from accept until the fork), so once the listener has
# ended the group is signalled again until nobody is left in it.
stop_group() {
  local pgid=$1 end
  kill -TERM -- "-$pgid" 2>/dev/null || return 0
  end=$((SECONDS + 10))
  while alive "$pgid" && ((SECONDS < end)); do sleep 0.02; done
  end=$((SECONDS + 5))
  while [[ -n $(group_members "$pgid") ]]; do
    if ((SECONDS >= end)); then
      kill -KILL -- "-$pgid" 2>/dev/null
      break
    fi
    kill -TERM -- "-$pgid" 2>/dev/null || break
    sleep 0.02
  done
}

# stop_instance I: stops instance I's server, whichever process runs it
# now (the first one or a replacement), as its pid file says. A process
# with that pid but another start time is not ours: a pid is reused only
# once its whole group has ended.
stop_instance() {
  local i=$1 pid started
  pid=$(cat "$run_dir/s$i.pid" 2>/dev/null) || return 0
  started=$(cat "$run_dir/s$i.start" 2>/dev/null) || started=
  [[ $pid =~ ^[1-9][0-9]*$ ]] || return 0
  if [[ -n $started && -e /proc/$pid && $(start_time "$pid") != "$started" ]]; then return 0; fi
  stop_group "$pid"
}

# launch_instance I PORT MODE: starts instance I's server on 127.0.0.1:PORT
# (reachable from this machine only: from elsewhere, clients come through
# the balancer and its per-address limit), in a process group of its own, its output to sI.log (truncated
# when MODE is "new", appended to otherwise), and records its pid and
# start time at once. Sets launched_pid. The lock descriptors stay here.
# Stop signals wait meanwhile, so that no server runs unrecorded.
launch_instance() {
  local i=$1 port=$2 mode=$3 log=$run_dir/s$1.log
  local -a options
  read -r -a options <<<"$server_options"
  if [[ $mode == new ]]; then : >"$log"; fi
  hold_signals
  # Job control on for this one command: it gets a process group of its
  # own. (Not a session of its own: with the scheduler's autogroups, every
  # session gets an equal share of the CPU, and instances in sessions of
  # their own would take it from the balancer unevenly.)
  set -m
  "$server" -b 127.0.0.1 "${options[@]}" "$port" >>"$log" 2>&1 </dev/null 8<&- 9<&- &
  launched_pid=$!
  set +m
  echo "$launched_pid" >"$run_dir/s$i.pid"
  start_time "$launched_pid" >"$run_dir/s$i.start" || : >"$run_dir/s$i.start"
  release_signals
}

# hold_signals, release_signals: a stop signal that arrives in between is
# acted on at the release (at the outermost one, when nested).
# on_stop_signal STATUS acts on one.
held_signal=
holding=0
hold_signals() {
  if ((holding++ == 0)); then
    trap 'held_signal=${held_signal:-130}' INT
    trap 'held_signal=${held_signal:-143}' TERM
    trap 'held_signal=${held_signal:-129}' HUP
  fi
}
release_signals() {
  ((holding > 0)) && ((--holding > 0)) && return
  trap 'on_stop_signal 130' INT
  trap 'on_stop_signal 143' TERM
  trap 'on_stop_signal 129' HUP
  if [[ -n $held_signal ]]; then on_stop_signal "$held_signal"; fi
}

# stop_balancer: ends HAProxy and reaps it.
stop_balancer() {
  [[ -n $haproxy_pid ]] || return 0
  kill -TERM "$haproxy_pid" 2>/dev/null
  local end=$((SECONDS + 10))
  while alive "$haproxy_pid" && ((SECONDS < end)); do sleep 0.02; done
  kill -KILL "$haproxy_pid" 2>/dev/null
  wait "$haproxy_pid" 2>/dev/null
  haproxy_pid=
}

# stop_all: the EXIT trap. Ends the balancer first, so that no new
# connection reaches a server while the servers stop, then every instance
# with its handlers. Stop signals are ignored from here on: a second one
# must not cut the stop short, and nothing fails along the way.
stop_all() {
  trap '' INT TERM HUP
  set +e
  ((stopping)) && return
  stopping=1
  # Without cluster.pid a restart gives up; one that holds the instances
  # lock finishes first, so that its new server is in sI.pid.
  rm -f "$run_dir/cluster.pid"
  if exec 8>>"$run_dir/instances.lock"; then flock -w 60 8; fi
  stop_balancer
  local i
  for ((i = 1; i <= count; i++)); do stop_instance "$i"; done
  for ((i = 1; i <= count; i++)); do rm -f "$run_dir/s$i.pid" "$run_dir/s$i.start"; done
  rm -f "$run_dir/haproxy.pid" "$run_dir/admin.sock" "$run_dir/cluster.conf" "$run_dir/instances.lock"
  if [[ -n $made_run_dir ]]; then rm -rf "$made_run_dir"; fi
}

# on_stop_signal STATUS: the cluster's stop signal. Once running,
# stopping is the normal end; during start-up it exits with STATUS. (A
# restart, where these traps are set only while it launches the new
# server, exits with STATUS too.)
on_stop_signal() {
  trap '' INT TERM HUP
  ((ready)) && exit 0
  exit "$1"
}

# option_value OPTION WORD...: the value of the server option -X among the
# words (as "-X VALUE" or "-XVALUE"; the last one counts), or "".
option_value() {
  local option=$1 value='' word
  shift
  while (($#)); do
    word=$1
    shift
    if [[ $word == "$option" ]]; then
      value=${1-}
      shift || true
    elif [[ $word == "$option"* ]]; then
      value=${word#"$option"}
    fi
  done
  echo "$value"
}

# server_maxconn: the connections the balancer gives one instance at once:
# the handlers the instance may run (-c, and its per-address limit, since
# every connection comes from the balancer's address) less one, which the
# health check needs. Connections beyond that wait in the balancer's queue.
server_maxconn() {
  local -a options
  read -r -a options <<<"$server_options"
  local total per_source limit
  total=$(option_value -c "${options[@]}")
  per_source=$(option_value -s "${options[@]}")
  total=${total:-$server_default_total}
  per_source=${per_source:-$server_default_per_source}
  [[ $total =~ ^[0-9]+$ && $per_source =~ ^[0-9]+$ ]] || die "SERVER_OPTIONS: -c and -s take numbers"
  limit=$total
  if ((per_source > 0 && per_source < limit)); then limit=$per_source; fi
  ((limit >= 2)) || die "an instance must take 2 connections at once or more (-c, -s): one is the health check's"
  echo $((limit - 1))
}

# check_arguments N PORT: exits with the usage line unless N servers fit
# above PORT.
check_arguments() {
  (($# == 2)) || usage
  [[ $1 =~ ^[1-9][0-9]{0,3}$ && $2 =~ ^[1-9][0-9]{0,4}$ ]] || usage
  (($2 + $1 <= 65535)) || die "ports $(($2 + 1)) to $(($2 + $1)) do not all exist"
}

# lock_run_dir: takes the run directory for this cluster, or stops if
# another running cluster has it. The lock is on the directory itself and
# lasts as long as this script (descriptor 9, which no child keeps).
lock_run_dir() {
  exec 9<"$run_dir"
  if ! flock -n 9; then
    local other
    other=$(cat "$run_dir/cluster.pid" 2>/dev/null) || other=unknown
    die "$run_dir is the run directory of a running cluster (pid $other)"
  fi
}

# start_servers PORT: starts the instances and waits until each listens.
start_servers() {
  local port=$1 i
  for ((i = 1; i <= count; i++)); do
    launch_instance "$i" $((port + i)) new
    server_pids+=("$launched_pid")
  done
  for ((i = 1; i <= count; i++)); do
    wait_listening "${server_pids[i - 1]}" $((port + i)) ||
      die "instance s$i did not start on port $((port + i)): $(tail -n 3 "$run_dir/s$i.log")"
  done
}

# write_config PORT: the template with one server line per instance
# appended after its last line, which sits in the backend section.
write_config() {
  local port=$1 i
  {
    cat "$template"
    for ((i = 1; i <= count; i++)); do
      echo "    server s$i 127.0.0.1:$((port + i))"
    done
  } >"$run_dir/haproxy.cfg"
}

# start_balancer PORT MAXCONN: starts HAProxy in the foreground mode (-db)
# as our child and waits until it listens.
start_balancer() {
  local port=$1 maxconn=$2
  GREETING_PORT=$port GREETING_RUN_DIR=$run_dir GREETING_SERVER_MAXCONN=$maxconn \
    "$haproxy" -db -f "$run_dir/haproxy.cfg" 9<&- &
  haproxy_pid=$!
  echo "$haproxy_pid" >"$run_dir/haproxy.pid"
  wait_listening "$haproxy_pid" "$port" || die "haproxy did not start on port $port"
}

# run_cluster N PORT
run_cluster() {
  check_arguments "$@"
  count=$1
  local port=$2 status=0 maxconn bind
  server=${SERVER:-$here/../../build/release/socket/server}
  haproxy=${HAPROXY:-$(command -v haproxy || echo /usr/sbin/haproxy)}
  [[ -x $server ]] || die "no server binary at $server (build it, or set SERVER)"
  server=$(realpath -- "$server")
  server_options=${SERVER_OPTIONS--s 0}
  maxconn=$(server_maxconn) || exit 1
  if [[ -n ${RUN_DIR:-} ]]; then
    run_dir=$(realpath -m -- "$RUN_DIR")
    mkdir -p "$run_dir"
  else
    run_dir=$(mktemp -d "${TMPDIR:-/tmp}/greeting-cluster.XXXXXX")
    made_run_dir=$run_dir
  fi
  lock_run_dir
  trap stop_all EXIT
  release_signals
  check_ports_free $(seq "$port" $((port + count)))
  echo $$ >"$run_dir/cluster.pid"
  printf 'count %s\nserver %s\noptions %s\n' "$count" "$server" "$server_options" >"$run_dir/cluster.conf"

  start_servers "$port"
  write_config "$port"
  start_balancer "$port" "$maxconn"
  bind=${GREETING_BIND:-127.0.0.1}
  [[ $bind == *:* ]] && bind="[$bind]"
  ready=1
  local servers="$count servers on ports $((port + 1)) to $((port + count))"
  ((count > 1)) || servers="1 server on port $((port + 1))"
  echo "balancer on $bind:$port, $servers," \
    "runtime API $run_dir/admin.sock"
  # Returns when the balancer ends by itself (or a signal arrives, which
  # runs its trap instead).
  wait "$haproxy_pid" || status=$?
  haproxy_pid=
  echo "cluster.sh: haproxy ended with status $status" >&2
  exit "$status"
}

# greets PORT: true when the server on 127.0.0.1:PORT sends the greeting,
# as the balancer's check expects it. The connection then closes, and its
# handler ends at once.
greets() {
  local line=''
  exec 7<>"/dev/tcp/127.0.0.1/$1" || return 1
  read -r -t "$start_deadline_s" line <&7 || line=''
  exec 7>&-
  [[ $line == "Welcome fair user" ]]
}

# api COMMAND...: one runtime API command; its answer on stdout.
api() {
  echo "$*" | socat -t 5 stdio "unix-connect:$run_dir/admin.sock"
}

# sessions_table: "sI SESSIONS STATE" per instance, from "show stat".
sessions_table() {
  api show stat | awk -F, '
    /^# / { sub(/^# /, ""); for (i = 1; i <= NF; i++) col[$i] = i; next }
    $1 == "greeting" && $2 != "BACKEND" && $2 != "FRONTEND" && col["scur"] {
      print $2, $col["scur"] + 0, $col["status"]
    }'
}

# use_run_dir RUN_DIR: a run directory where a cluster runs now.
use_run_dir() {
  command -v socat >/dev/null || die "socat is needed to talk to the runtime API"
  run_dir=$(realpath -e -- "$1" 2>/dev/null) || die "no run directory $1"
  local pid
  pid=$(cat "$run_dir/cluster.pid" 2>/dev/null) || die "no cluster runs in $run_dir"
  exec 9<"$run_dir"
  if flock -n 9; then die "no cluster runs in $run_dir (pid $pid has ended)"; fi
  exec 9<&-
  [[ -S $run_dir/admin.sock ]] || die "no runtime API socket in $run_dir"
}

# show_sessions RUN_DIR
show_sessions() {
  (($# == 1)) || usage
  use_run_dir "$1"
  local table
  table=$(sessions_table) || table=''
  [[ -n $table ]] || die "the runtime API did not answer"
  echo "$table"
}

# sessions_of NAME: the instance's current sessions, or "" if not listed.
sessions_of() {
  sessions_table | awk -v s="$1" '$1 == s { print $2 }'
}

# state_of NAME: the instance's state (UP, DOWN, DRAIN, ...).
state_of() {
  sessions_table | awk -v s="$1" '$1 == s { print $3 }'
}

# read_cluster_conf: the instance count, server and options of the running
# cluster.
read_cluster_conf() {
  local key value
  while read -r key value; do
    case $key in
      count) count=$value ;;
      server) server=$value ;;
      options) server_options=$value ;;
    esac
  done <"$run_dir/cluster.conf"
}

# restart_instance RUN_DIR I: drains instance I (new connections go to the
# others; the ones it has finish), stops it with its handlers, starts a new
# server on a free port (its old port keeps TIME_WAIT entries for a minute,
# which a bind without SO_REUSEADDR fails on), points the balancer at it and
# puts it back in the rotation.
restart_instance() {
  (($# == 2)) || usage
  use_run_dir "$1"
  local i=$2 name=s$2 end=0 left='' port='' tries=0 state=''
  read_cluster_conf
  if ! [[ $i =~ ^[1-9][0-9]*$ ]] || ((i > count)); then die "no instance $i (the cluster has $count)"; fi
  if [[ -n ${SERVER:-} ]]; then
    [[ -x $SERVER ]] || die "no server binary at $SERVER"
    server=$(realpath -- "$SERVER")
  fi

  [[ $(api set server "greeting/$name" state drain) == "" ]] || die "the runtime API refused to drain $name"
  end=$((SECONDS + drain_deadline_s))
  while left=$(sessions_of "$name") && [[ $left != 0 ]]; do
    if ((SECONDS >= end)); then
      echo "cluster.sh: $name still has $left sessions after ${drain_deadline_s} s; they are cut" >&2
      break
    fi
    sleep 0.1
  done

  # The cluster's stop waits for this part, and a stop that began first
  # makes it give up, so that no server outlives the cluster.
  exec 8>>"$run_dir/instances.lock"
  flock -w 60 8 || die "the instances lock is busy"
  [[ -e $run_dir/cluster.pid ]] || die "the cluster is stopping"
  # From here until the new server is in the balancer, a stop signal is
  # acted on only at the end, so that the instance is not left half done.
  hold_signals
  stop_instance "$i"
  local started=0
  for ((tries = 0; tries < 20 && !started; tries++)); do
    port=$((20000 + RANDOM % 12000))
    listening "$port" && continue
    echo "cluster.sh: $name restarted on port $port" >>"$run_dir/$name.log"
    launch_instance "$i" "$port" append
    if wait_listening "$launched_pid" "$port"; then
      started=1
    else
      stop_group "$launched_pid"
    fi
  done
  ((started)) || die "$name did not start again: $(tail -n 3 "$run_dir/$name.log")"
  greets "$port" 2>/dev/null || die "$name runs as pid $launched_pid on port $port but does not greet; left drained"
  api set server "greeting/$name" addr 127.0.0.1 port "$port" >/dev/null
  api set server "greeting/$name" state ready >/dev/null
  exec 8>&-
  release_signals

  end=$((SECONDS + start_deadline_s))
  until state=$(state_of "$name") && [[ $state == UP ]]; do
    ((SECONDS < end)) || die "$name runs as pid $launched_pid on port $port but is $state"
    sleep 0.1
  done
  echo "$name: pid $launched_pid on port $port, $state"
}

main() {
  case ${1-} in
    sessions) shift && show_sessions "$@" ;;
    restart) shift && restart_instance "$@" ;;
    *) run_cluster "$@" ;;
  esac
}

main "$@"
