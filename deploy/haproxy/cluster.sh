#!/usr/bin/env bash
# cluster.sh N PORT: runs N greeting servers on 127.0.0.1, ports PORT+1 to
# PORT+N, behind HAProxy on 127.0.0.1:PORT, in the foreground. SIGINT or
# SIGTERM stops everything it started, by pid: the balancer, the servers and
# their handlers.
#
# Environment:
#   SERVER               the server binary (default: the release build of
#                        this checkout, build/release/socket/server)
#   SERVER_OPTIONS       options given to every server (default "-s 0": the
#                        per-address limit is the balancer's job, since every
#                        connection reaches the servers from its address)
#   HAPROXY              the haproxy binary (default: haproxy on the PATH,
#                        else /usr/sbin/haproxy)
#   RUN_DIR              the run directory (default: a new temporary one,
#                        removed at the end)
#   GREETING_PER_SOURCE  connections at once per client address at the
#                        balancer (default 32)
#
# The run directory holds the generated haproxy.cfg, the runtime API socket
# admin.sock, and per instance sI.pid and sI.log (its progress lines and
# errors). For example:
#   echo "show stat" | socat stdio "unix-connect:$RUN_DIR/admin.sock"
# An instance that ends is not started again: the balancer's checks take it
# out of the rotation, and the runtime API puts a new one in (see
# haproxy.cfg).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# listening PORT, from the checkout's shared shell helpers.
# shellcheck source=scripts/lib.sh
source "$here/../../scripts/lib.sh"
template=$here/haproxy.cfg
start_deadline_s=10

server_pids=()
haproxy_pid=
made_run_dir=

# die MESSAGE: reports a failure to start; the EXIT trap stops what runs.
die() {
  echo "cluster.sh: $*" >&2
  exit 1
}

# check_ports_free PORT...: stops unless the ports are free, so that a
# socket already there is not taken for one of ours while it starts.
check_ports_free() {
  local port
  for port in "$@"; do
    if listening "$port"; then die "port $port is in use"; fi
  done
}

# wait_listening PID PORT: waits until PID's port listens (the ports were
# free before PID started); false if PID ends first or the start deadline
# passes.
wait_listening() {
  local pid=$1 port=$2 end=$((SECONDS + start_deadline_s))
  while ((SECONDS < end)); do
    kill -0 "$pid" 2>/dev/null || return 1
    listening "$port" && return 0
    sleep 0.02
  done
  return 1
}

# stop_tree PID: ends a server and the handlers it forked. The server is
# frozen first, so it cannot fork a handler that the listing would miss.
stop_tree() {
  local pid=$1 handlers
  kill -STOP "$pid" 2>/dev/null || return 0
  mapfile -t handlers < <(ps -o pid= --ppid "$pid" | tr -d ' ')
  kill -TERM "$pid" "${handlers[@]}" 2>/dev/null || true
  kill -CONT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  wait_gone "${handlers[@]}"
}

# alive PID: true while the process runs; a zombie has ended (it is left
# for init to reap, since an orphaned handler is not our child).
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

# wait_gone PID...: waits until the processes have ended (handlers are not
# our children, so they cannot be waited for); kills the ones left.
wait_gone() {
  local end=$((SECONDS + 5)) pid left
  while ((SECONDS < end)); do
    left=0
    for pid in "$@"; do alive "$pid" && left=1; done
    ((left)) || return 0
    sleep 0.02
  done
  kill -KILL "$@" 2>/dev/null || true
}

# stop_all: ends the balancer first, so that no new connection reaches a
# server while the servers stop, then every server with its handlers.
stop_all() {
  if [[ -n $haproxy_pid ]]; then
    kill -TERM "$haproxy_pid" 2>/dev/null || true
    wait "$haproxy_pid" 2>/dev/null || true
    haproxy_pid=
  fi
  local pid
  for pid in "${server_pids[@]}"; do stop_tree "$pid"; done
  server_pids=()
  if [[ -n $made_run_dir ]]; then rm -rf "$made_run_dir"; fi
  made_run_dir=
}

# check_arguments N PORT: exits with the usage line unless N servers fit
# above PORT.
check_arguments() {
  local usage="Usage: $0 N PORT  (servers on PORT+1..PORT+N, balancer on PORT)"
  (($# == 2)) || { echo "$usage" >&2; exit 2; }
  [[ $1 =~ ^[1-9][0-9]{0,3}$ && $2 =~ ^[1-9][0-9]{0,4}$ ]] || { echo "$usage" >&2; exit 2; }
  (($2 + $1 <= 65535)) || die "ports $(($2 + 1)) to $(($2 + $1)) do not all exist"
}

# start_servers N PORT: starts the instances and waits until each listens.
start_servers() {
  local n=$1 port=$2 i
  local -a options
  read -r -a options <<<"${SERVER_OPTIONS--s 0}"
  for ((i = 1; i <= n; i++)); do
    "$server" "${options[@]}" $((port + i)) >"$run_dir/s$i.log" 2>&1 &
    server_pids+=($!)
    echo $! >"$run_dir/s$i.pid"
  done
  for ((i = 1; i <= n; i++)); do
    wait_listening "${server_pids[i - 1]}" $((port + i)) ||
      die "instance s$i did not start on port $((port + i)): $(tail -n 3 "$run_dir/s$i.log")"
  done
}

# write_config N PORT: the template with one server line per instance
# appended after its last line, which sits in the backend section.
write_config() {
  local n=$1 port=$2 i
  {
    cat "$template"
    for ((i = 1; i <= n; i++)); do
      echo "    server s$i 127.0.0.1:$((port + i))"
    done
  } >"$run_dir/haproxy.cfg"
}

# start_balancer PORT: starts HAProxy in the foreground mode (-db) as our
# child and waits until it listens.
start_balancer() {
  local port=$1
  GREETING_PORT=$port GREETING_RUN_DIR=$run_dir "$haproxy" -db -f "$run_dir/haproxy.cfg" &
  haproxy_pid=$!
  echo "$haproxy_pid" >"$run_dir/haproxy.pid"
  wait_listening "$haproxy_pid" "$port" || die "haproxy did not start on port $port"
}

main() {
  check_arguments "$@"
  local n=$1 port=$2 status=0
  server=${SERVER:-$here/../../build/release/socket/server}
  haproxy=${HAPROXY:-$(command -v haproxy || echo /usr/sbin/haproxy)}
  [[ -x $server ]] || die "no server binary at $server (build it, or set SERVER)"
  check_ports_free $(seq "$port" $((port + n)))
  if [[ -n ${RUN_DIR:-} ]]; then
    run_dir=$RUN_DIR
    mkdir -p "$run_dir"
  else
    run_dir=$(mktemp -d "${TMPDIR:-/tmp}/greeting-cluster.XXXXXX")
    made_run_dir=$run_dir
  fi
  trap stop_all EXIT
  trap 'exit 0' INT TERM

  start_servers "$n" "$port"
  write_config "$n" "$port"
  start_balancer "$port"
  echo "balancer on 127.0.0.1:$port, $n servers on ports $((port + 1)) to $((port + n))," \
    "runtime API $run_dir/admin.sock"
  # Returns when the balancer ends by itself (or a signal arrives, which
  # runs the INT/TERM trap instead).
  wait "$haproxy_pid" || status=$?
  haproxy_pid=
  echo "cluster.sh: haproxy ended with status $status" >&2
  stop_all
  exit "$status"
}

main "$@"
