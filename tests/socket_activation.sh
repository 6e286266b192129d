#!/usr/bin/env bash
# Socket activation: the server serves the listening socket that a service
# manager passes it as descriptor 3 (LISTEN_PID, LISTEN_FDS).
# - under systemd-socket-activate, one exchange;
# - across a restart, with the socket held by tests/support/socket_holder:
#   clients that connect while no server runs wait in the listen queue, and
#   the next server serves every one of them;
# - passed descriptors that are not what PORT asks for are refused with one
#   line on stderr and status 255; variables meant for another process are
#   ignored.
# Exits 77 (skipped) without systemd-socket-activate; under CI that is a
# failure.
# Usage: socket_activation.sh SERVER CLIENT SOCKET_HOLDER
set -euo pipefail
source "$(dirname "$0")/../scripts/lib.sh"

server=$1 client=$2 holder=$3

if ! command -v systemd-socket-activate >/dev/null; then
  echo "socket activation skipped: no systemd-socket-activate (make deps installs it)"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
fi

work=$(mktemp -d)
client_pids=()
cleanup() {
  stop_server
  stop_holder
  local pid
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

# microseconds: the time since the epoch in microseconds.
microseconds() { local t=$EPOCHREALTIME; echo $((10#${t/./})); }

# A deadline only so that nothing can hang: 5 s plus a thousand times what
# starting the server (for its usage line) takes on this machine.
calibrate_deadline() {
  local start elapsed
  start=$(microseconds)
  for _ in $(seq 1 10); do "$server" >/dev/null 2>&1 || true; done
  elapsed=$(($(microseconds) - start))
  deadline=$((5 + elapsed * 100 / 1000000))
}

# exchange PORT MSG: one client run, which must print the exact exchange.
exchange() {
  local got
  got=$("$client" 127.0.0.1 "$1" "$2"; echo x)
  [[ "${got%x}" == "GOT: Welcome fair user"$'\n'"SENT: $2"$'\n'"GOT: howdy there!"$'\n' ]] ||
    fail "client with '$2' printed: ${got%x}"
}

# start_holder KIND PROGRAM ARG...: starts the socket holder as a
# coprocess, output of PROGRAM to $work/out and $work/err; sets holder_port.
start_holder() {
  : >"$work/out"
  : >"$work/err"
  coproc HOLDER { "$holder" "$1" "$work/out" "$work/err" "${@:2}"; }
  holder_pid=$! holder_reply=${HOLDER[0]} holder_input=${HOLDER[1]}
  read -r -t "$deadline" word holder_port <&"$holder_reply" || fail "the socket holder did not start"
  [[ $word == port ]] || fail "the socket holder said: $word $holder_port"
}

# ask COMMAND: sends a command to the socket holder and reads its answer.
ask() {
  echo "$1" >&"$holder_input"
  read -r -t "$deadline" reply <&"$holder_reply" || fail "no answer from the socket holder to $1"
}

# stop_holder: closes the holder's input, which stops its program, and reaps it.
stop_holder() {
  if [[ -n "${holder_pid:-}" ]]; then
    # Closed already if the holder ended by itself.
    { exec {holder_input}>&-; } 2>/dev/null || true
    wait "$holder_pid" 2>/dev/null || true
  fi
  holder_pid=
}

# queued PORT: connections waiting in the accept queue of the socket that
# listens on 127.0.0.1:PORT (its receive queue column in /proc/net/tcp).
queued() {
  local hex queue
  hex=$(printf '0100007F:%04X' "$1")
  queue=$(awk -v a="$hex" '$2 == a && $4 == "0A" { split($5, q, ":"); print q[2] }' /proc/net/tcp)
  echo $((16#${queue:-0}))
}

# wait_for DESCRIPTION COMMAND...: polls COMMAND until it succeeds or the
# deadline passes.
wait_for() {
  local what=$1 until=$(($(microseconds) + deadline * 1000000))
  shift
  until "$@"; do
    (($(microseconds) < until)) || fail "gave up waiting: $what"
    sleep 0.01
  done
}

all_queued() { (($(queued "$holder_port") == waiting_clients)); }
# has_ended PID: true once the process is gone or a zombie (the server is
# the holder's child, reaped only when the holder is asked to).
has_ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  [[ ${stat:0:1} == Z ]]
}

calibrate_deadline

# The handler's exchange and the listener's progress line are not ordered:
# the client may have its reply before the line is written. So before the
# server is stopped, its lines are waited for; only then are they counted.

# 1. The way systemd passes it, through systemd-socket-activate (Accept=no).
start_server "$work/activate.log" systemd-socket-activate -l "127.0.0.1:{port}" "$server" "{port}"
exchange "$server_port" "hello"
wait_for_progress_lines "$work/activate.log" 1 "$deadline" ||
  fail "no progress line under systemd-socket-activate: $(cat "$work/activate.log")"
stop_server
[[ $(progress_lines "$work/activate.log") == 1 ]] ||
  fail "expected one progress line under systemd-socket-activate: $(cat "$work/activate.log")"
echo "systemd-socket-activate: one exchange on the passed socket"

# 2. A restart loses no connection: the socket outlives the server. Each
# case: how many clients wait, and the server's options. With the default
# limit of 32 handlers per address they must stay below it, since every
# client here comes from 127.0.0.1 and the restarted server takes them all
# from the queue at once; with no such limit, many more.
restart_cases=(
  "20"
  "100 -s 0"
)
for case in "${restart_cases[@]}"; do
  read -r waiting_clients options <<<"$case"
  # shellcheck disable=SC2086  # the options are words
  start_holder listening "$server" $options "{port}"
  ask start
  [[ $reply == started* ]] || fail "start: $reply"
  exchange "$holder_port" "hello before"
  wait_for_progress_lines "$work/out" 1 "$deadline" || fail "no progress line for the first exchange"
  ask stop
  [[ $reply == "stopped signal 15" ]] || fail "stop: $reply"

  for i in $(seq 1 "$waiting_clients"); do
    "$client" 127.0.0.1 "$holder_port" "hello $i" >"$work/client$i.out" 2>"$work/client$i.err" &
    client_pids+=($!)
  done
  # Every client is connected and waits for its greeting in the queue,
  # while no server runs; none was refused.
  wait_for "$waiting_clients connections in the listen queue" all_queued
  for pid in "${client_pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || fail "a client ended while no server ran"
  done

  ask start
  for i in $(seq 1 "$waiting_clients"); do
    pid=${client_pids[i - 1]}
    wait_for "client $i to be served" has_ended "$pid"
    status=0
    wait "$pid" || status=$?
    got=$(cat "$work/client$i.out"; echo x)
    [[ $status == 0 && "${got%x}" == "GOT: Welcome fair user"$'\n'"SENT: hello $i"$'\n'"GOT: howdy there!"$'\n' ]] ||
      fail "waiting client $i: status $status, printed: ${got%x}$(cat "$work/client$i.err")"
  done
  client_pids=()
  exchange "$holder_port" "hello after"
  wait_for_progress_lines "$work/out" $((waiting_clients + 2)) "$deadline" ||
    fail "expected $((waiting_clients + 2)) progress lines, got $(progress_lines "$work/out") before the deadline"
  ask stop
  stop_holder
  lines=$(progress_lines "$work/out")
  ((lines == waiting_clients + 2)) || fail "expected $((waiting_clients + 2)) progress lines, got $lines"
  [[ ! -s "$work/err" ]] || fail "the server wrote to stderr: $(cat "$work/err")"
  echo "restart (server ${options:+$options }PORT): $waiting_clients clients connected while no server ran; all $waiting_clients served"
done

# 3. Passed descriptors that do not fit are refused: one line on stderr,
# nothing on stdout, status 255. Each case: the descriptor's kind and the
# PORT argument (the holder's ports are above 1023, so 7 and 9 are others).
refusals=(
  "listening 7"   # a listening socket on another port
  "bound {port}"  # a TCP socket that does not listen
  "udp {port}"    # not TCP
  "unix 9"        # listening, but not IPv4
  "file 9"        # not a socket at all
)
for case in "${refusals[@]}"; do
  read -r kind port_argument <<<"$case"
  start_holder "$kind" "$server" "$port_argument"
  ask start
  pid=${reply#started }
  wait_for "the server to refuse a $kind descriptor" has_ended "$pid"
  ask wait
  [[ $reply == "exited exit 255" ]] || fail "$kind, PORT $port_argument: $reply"
  [[ ! -s "$work/out" ]] || fail "$kind: the server wrote to stdout: $(cat "$work/out")"
  [[ $(wc -l <"$work/err") == 1 && $(cat "$work/err") == "$server: "* ]] ||
    fail "$kind: expected one line on stderr, from $server, got: $(cat "$work/err")"
  echo "refused $kind descriptor: $(cat "$work/err")"
  stop_holder
done

# 4. Variables meant for another process are not for the server: it binds
# its own socket and serves, leaving descriptor 3 alone.
start_server "$work/other.log" env LISTEN_PID=1 LISTEN_FDS=1 "$server" "{port}" 3</dev/null
exchange "$server_port" "hello"
stop_server
echo "LISTEN_PID of another process: ignored, the server binds its own socket"
