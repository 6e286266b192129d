#!/usr/bin/env bash
# cluster.sh N PORT: a demonstration on one machine of the balancer setup
# that docs/cluster.md runs with systemd instances and Debian's
# haproxy.service. Starts N servers on 127.0.0.1, ports PORT+1 to PORT+N,
# and HAProxy on PORT with the shipped haproxy.cfg (its defaults, frontend
# and backend; a global section and server lines of its own), in the
# foreground. Ctrl-C or SIGTERM ends them all; nothing here restarts
# anything: restarts and drains are systemd's and the runtime API's.
#
# Environment:
#   SERVER               the server binary (default: the release build of
#                        this checkout, build/release/socket/server)
#   SERVER_OPTIONS       more options for every server (default none);
#                        each server trusts the balancer's PROXY headers
#                        from 127.0.0.1 (-p 127.0.0.1) in any case
#   HAPROXY              the haproxy binary (default: haproxy on the PATH,
#                        else /usr/sbin/haproxy)
#   RUN_DIR              the run directory (default: a new temporary one,
#                        removed at the end)
#   GREETING_BIND        the balancer's address (default 127.0.0.1; "::"
#                        takes IPv4 and IPv6 clients)
#   GREETING_SERVER_MAXCONN
#                        connections at once per instance (default 511, one
#                        less than a server's default -c)
# The run directory holds haproxy.cfg, the runtime API socket admin.sock,
# haproxy.pid, and per instance sI.pid and sI.log (progress lines, errors).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# listening PORT, from the checkout's shared shell helpers.
# shellcheck source=scripts/lib.sh
source "$here/../../scripts/lib.sh"
start_deadline_s=10
pids=()
made_run_dir=

die() {
  echo "cluster.sh: $*" >&2
  exit 1
}

# stop_all: the EXIT trap. The balancer first, so that no new connection
# reaches a server, then the servers; their handlers finish their
# exchanges on their own (within the server's 30 s receive limit).
# shellcheck disable=SC2317  # run by the EXIT trap
stop_all() {
  trap '' INT TERM
  set +e
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  wait
  if [[ -n $made_run_dir ]]; then rm -rf "$made_run_dir"; fi
}

# wait_listening PID PORT: true once PID, or a child of PID (a server's
# listener), listens on PORT (whoever else took the port meanwhile), false
# if PID ends or the deadline passes.
wait_listening() {
  local end=$((SECONDS + start_deadline_s)) owners child
  while ((SECONDS < end)); do
    kill -0 "$1" 2>/dev/null || return 1
    owners=$1
    # shellcheck disable=SC2013  # one pid a word
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do owners+="|$child"; done
    ss -ltnpH "sport = :$2" 2>/dev/null | grep -Eq "pid=($owners)," && return 0
    sleep 0.02
  done
  return 1
}

# write_config PORT: the shipped configuration with the demo's global
# section (the runtime API in the run directory, no chroot or user change,
# no server-state file), the demo's address, limits and servers (with no
# agent: drains are the runtime API's here), and
# without the metrics frontend (a fixed loopback port, which a second demo
# would want too).
write_config() {
  local port=$1 i
  {
    printf 'global\n    stats socket "%s/admin.sock" mode 600 level admin\n' "$run_dir"
    # A second demo on the same port fails instead of sharing it.
    printf '    noreuseport\n\n'
    awk -v bind="${GREETING_BIND:-127.0.0.1}:$port" \
      -v maxconn="${GREETING_SERVER_MAXCONN:-511}" '
      /^[a-z]/ { section = $1 " " $2 }
      section == "global " || section == "frontend stats" || /^ *log / || /^ *server / { next }
      /^ *(load-server-state-from-file|option tcplog|default-server agent-check)/ { next }
      /^ *bind / { sub(/bind [^ ]+/, "bind " bind) }
      /^ *default-server maxconn/ { sub(/maxconn [0-9]+/, "maxconn " maxconn) }
      { print }' "$here/haproxy.cfg"
    for ((i = 1; i <= count; i++)); do
      echo "    server s$i 127.0.0.1:$((port + i))"
    done
  } >"$run_dir/haproxy.cfg"
}

if (($# != 2)) || ! [[ $1 =~ ^[1-9][0-9]{0,2}$ && $2 =~ ^[1-9][0-9]{0,4}$ ]]; then
  echo "Usage: $0 N PORT    (servers on PORT+1..PORT+N, balancer on PORT)" >&2
  exit 2
fi
count=$1
port=$2
((port + count <= 65535)) || die "ports $((port + 1)) to $((port + count)) do not all exist"
server=${SERVER:-$here/../../build/release/socket/server}
haproxy=${HAPROXY:-$(command -v haproxy || echo /usr/sbin/haproxy)}
[[ -x $server ]] || die "no server binary at $server (build it, or set SERVER)"
# The balancer connects to the servers from 127.0.0.1, with a PROXY
# header before each connection (send-proxy-v2 in haproxy.cfg).
read -r -a options <<<"-p 127.0.0.1 ${SERVER_OPTIONS:-}"
if [[ -n ${RUN_DIR:-} ]]; then
  run_dir=$(realpath -m -- "$RUN_DIR")
  mkdir -p "$run_dir"
else
  run_dir=$(mktemp -d "${TMPDIR:-/tmp}/greeting-cluster.XXXXXX")
  made_run_dir=$run_dir
fi
for p in $(seq "$port" $((port + count))); do
  if listening "$p"; then die "port $p is in use"; fi
done

trap stop_all EXIT
trap 'exit 0' INT TERM
for ((i = 1; i <= count; i++)); do
  "$server" -b 127.0.0.1 "${options[@]}" $((port + i)) >"$run_dir/s$i.log" 2>&1 </dev/null &
  pids+=($!)
  echo $! >"$run_dir/s$i.pid"
done
for ((i = 1; i <= count; i++)); do
  wait_listening "${pids[i - 1]}" $((port + i)) ||
    die "instance s$i did not start on port $((port + i)): $(tail -n 3 "$run_dir/s$i.log")"
done
write_config "$port"
"$haproxy" -db -f "$run_dir/haproxy.cfg" &
pids=($! "${pids[@]}")
echo "${pids[0]}" >"$run_dir/haproxy.pid"
wait_listening "${pids[0]}" "$port" || die "haproxy did not start on port $port"
bind=${GREETING_BIND:-127.0.0.1}
[[ $bind == *:* ]] && bind="[$bind]"
echo "balancer on $bind:$port, $count servers on ports $((port + 1)) to $((port + count)), runtime API $run_dir/admin.sock"
# Returns when the balancer ends by itself; a stop signal runs its trap.
status=0
wait "${pids[0]}" || status=$?
echo "cluster.sh: haproxy ended with status $status" >&2
exit "$status"
