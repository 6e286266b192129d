# Shell helpers shared by the demo and the benchmark scripts: start a server
# on a free loopback port, wait until it listens, and stop it by its pid.

# listening PORT: true when some socket listens on TCP port PORT.
listening() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { found = 1 }
                   END { exit !found }' /proc/net/tcp /proc/net/tcp6
}

# listener_of PID PORT: the process of PID's that listens on PORT: PID
# itself, or, for a server whose first process only collects the handlers,
# the first of its children that holds the listening socket (1 s at most).
listener_of() {
  local hex inode pid
  hex=$(printf ':%04X' "$2")
  inode=$(awk -v p="$hex" 'FNR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { print $10; exit }' \
    /proc/net/tcp /proc/net/tcp6)
  for _ in $(seq 1 50); do
    # shellcheck disable=SC2046  # one pid a word
    for pid in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
      if [[ -n $inode ]] && find /proc/"$pid"/fd -lname "socket:\[$inode\]" 2>/dev/null | grep -q .; then
        echo "$pid"
        return 0
      fi
    done
    sleep 0.02
  done
  echo "$1"
}

# start_server LOG COMMAND...: runs COMMAND in the background with each
# "{port}" in its words replaced by a free port, output to LOG. Sets
# server_pid, listener_pid (listener_of) and server_port once it listens; a
# port that someone else took meanwhile makes the command fail, and another
# port is tried.
start_server() {
  local log=$1 port word args
  shift
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 20000))
    listening "$port" && continue
    args=()
    for word in "$@"; do args+=("${word//\{port\}/$port}"); done
    "${args[@]}" >"$log" 2>&1 &
    server_pid=$!
    for _ in $(seq 1 250); do
      listening "$port" && break
      kill -0 "$server_pid" 2>/dev/null || break
      sleep 0.02
    done
    if kill -0 "$server_pid" 2>/dev/null && listening "$port"; then
      # shellcheck disable=SC2034  # read by the scripts that source this file
      server_port=$port
      # shellcheck disable=SC2034
      listener_pid=$(listener_of "$server_pid" "$port")
      return 0
    fi
    stop_server
  done
  echo "could not start: $*" >&2
  return 1
}

# stop_server: ends the server started last, by its pid, and reaps it.
stop_server() {
  if [[ -n "${server_pid:-}" ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
  # shellcheck disable=SC2034  # read by the scripts that source this file
  listener_pid=
}

# progress_lines LOG: how many "PID child started" lines LOG holds.
progress_lines() { grep -c ' child started$' "$1" || true; }

# wait_for_progress_lines LOG COUNT SECONDS: waits until LOG holds COUNT
# progress lines or more, for at most SECONDS; false if it does not by then.
# A handler may finish its whole exchange before the listener has written
# its line, so whoever stops a server and then counts its lines waits for
# them first.
wait_for_progress_lines() {
  local until=$((SECONDS + $3))
  until (($(progress_lines "$1") >= $2)); do
    ((SECONDS < until)) || return 1
    sleep 0.01
  done
}
