#!/usr/bin/env bash
# server -i under the real super-servers of Debian's packages, with the
# settings that deploy/inetd ships: openbsd-inetd, xinetd and tcpserver
# (ucspi-tcp), and socat's fork mode. For each, on a loopback port:
# - 600 quick exchanges, 8 at a time, are all served;
# - no failure is logged for a served exchange (tcpserver: "status 0" at
#   every end; xinetd: "status=0"; inetd and socat: nothing at all);
# - with -v, where the super-server passes the connection as stderr (inetd,
#   xinetd), each exchange's line reaches the system log, at daemon.info;
#   under tcpserver and socat it goes to their stderr.
# And a system log that takes nothing holds no handler: each still ends.
#
# Each daemon is started here in the foreground, on a configuration made
# from the shipped one (the port and the server's path changed, nothing
# else), and killed by its pid at the end, on failure too. inetd and xinetd
# run in a mount namespace of their own where /dev/log is a socket of this
# test (an overlay on /dev), so their log and the server's come here and
# the machine's own log sees nothing.
#
# Usage: tests/superservers_test.sh SERVER GREETING_LOAD
# Needs root (the mount namespace). Skipped (status 77) without root or a
# daemon, except under CI (CI=true), where that is a failure.
set -euo pipefail
server=$(realpath "$1")
load=$(realpath "$2")
source_dir=$(cd "$(dirname "$0")/.." && pwd)
examples=$source_dir/deploy/inetd
exchanges=600
concurrency=8

fail() {
  echo "superservers: FAIL: $*" >&2
  exit 1
}

skip() {
  if [[ "${CI:-}" == true ]]; then
    fail "$* (required under CI)"
  fi
  echo "superservers: skipped: $*"
  exit 77
}

[[ $(id -u) == 0 ]] || skip "needs root: the daemons get a /dev/log of the test's own in a mount namespace"
# xinetd conflicts with openbsd-inetd (both are Debian's inet-superserver):
# scripts/install-deps.sh installs openbsd-inetd and unpacks xinetd's
# package beside it.
xinetd=/usr/sbin/xinetd
[[ -x "$xinetd" ]] || xinetd=/var/cache/greeting-deps/xinetd/usr/sbin/xinetd
for tool in /usr/sbin/inetd "$xinetd" /usr/bin/tcpserver /usr/bin/socat /usr/bin/unshare; do
  [[ -x "$tool" ]] || skip "no $tool (scripts/install-deps.sh installs it)"
done

# Everything the daemons' users (nobody) reach: the directory is readable.
work=$(mktemp -d /tmp/superservers.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    kill -CONT "$pid" 2>/dev/null || true  # the stopped log reader too
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [[ -n "${KEEP_WORK:-}" ]] || rm -rf "$work"
}
trap cleanup EXIT

# started PID: the daemon is the test's, killed at the end.
started() { pids+=("$1"); }

# stop PID: ends one daemon now.
stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# free_port: a loopback port that no TCP socket uses, in any state, taken
# below the range of ephemeral ports (or above it, where that leaves no
# room below). Not in that range, because the system gives its ports to
# outgoing connections at any moment, and a super-server that binds one
# still in use by a connection (the load's, or anyone's) fails with
# "address already used".
free_port() {
  local port low high first count
  read -r low high </proc/sys/net/ipv4/ip_local_port_range
  if ((low > 11024)); then
    first=10000 count=$((low - 10000))
  else
    first=$((high + 1)) count=$((65535 - high))
  fi
  ((count > 0)) || fail "no ports outside the ephemeral range $low-$high"
  for _ in $(seq 1 50); do
    port=$((first + RANDOM % count))
    [[ -z "$(ss -Htan "sport = :$port")" ]] && { echo "$port"; return; }
  done
  fail "no free port"
}

# wait_listening PORT PID: until PORT listens, while PID lives (30 s at most).
wait_listening() {
  for _ in $(seq 1 300); do
    [[ -n "$(ss -Hltn "sport = :$1")" ]] && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# syslog_at NAME: a datagram socket standing for /dev/log, whose messages
# go to $work/NAME.syslog; sets log_sock to its path.
syslog_at() {
  log_sock=$work/$1.log.sock
  socat -u "UNIX-RECV:$log_sock,mode=666" "OPEN:$work/$1.syslog,creat,append" &
  started $!
  for _ in $(seq 1 100); do
    [[ -S "$log_sock" ]] && break
    sleep 0.05
  done
  [[ -S "$log_sock" ]] || fail "the log socket for $1 did not appear"
  touch "$work/$1.syslog"
}

# messages NAME: the messages the log socket got, one a line (syslog(3)
# sends each without a line feed).
messages() {
  sed 's/<[0-9]\{1,3\}>/\n&/g' "$work/$1.syslog" | sed '/^$/d'
}

# with_dev_log SOCKET CMD...: runs CMD (by exec, same pid) in a mount
# namespace where /dev is an overlay of this machine's with /dev/log a link
# to SOCKET.
with_dev_log() {
  local sock=$1 dev
  shift
  dev=$(mktemp -d "$work/dev.XXXXXX")
  mkdir "$dev/up" "$dev/work"
  ln -s "$sock" "$dev/up/log"
  # shellcheck disable=SC2016 # expanded by that sh, from its arguments
  exec unshare -m --propagation private sh -c \
    'mount -t overlay overlay -o "lowerdir=/dev,upperdir=$1/up,workdir=$1/work" /dev && shift && exec "$@"' \
    sh "$dev" "$@"
}

# run_load NAME PORT COUNT: COUNT exchanges; fails unless all are served.
run_load() {
  local result
  result=$("$load" "$2" "$concurrency" "$3" 2>&1) || true
  echo "$1: $result"
  [[ "$result" == *" failed=0" ]] || fail "$1: not every exchange was served: $result"
}

# server_lines FILE: the number of -v lines of served exchanges in FILE.
line_pattern='pid=[0-9]+ peer=127\.0\.0\.1:[0-9]+ received=5 reply=howdy ms=[0-9]+$'

expect_count() {
  [[ "$2" == "$3" ]] || fail "$1: $2, expected $3"
}

# ---- openbsd-inetd: the shipped inetd.conf line ----
test_inetd() {
  local port sock pid others
  port=$(free_port)
  syslog_at inetd
  sock=$log_sock
  # On 127.0.0.1 only, IPv4: the shipped line serves every address.
  sed -n "/^8080/ { s|^8080|127.0.0.1:$port|; s|\ttcp\t|\ttcp4\t|; s|/usr/bin/server|$server|; p }" \
    "$examples/inetd.conf" >"$work/inetd.conf"
  [[ $(wc -l <"$work/inetd.conf") == 1 ]] || fail "inetd: no service line in $examples/inetd.conf"
  (with_dev_log "$sock" /usr/sbin/inetd -i "$work/inetd.conf") >"$work/inetd.out" 2>&1 &
  pid=$!
  started "$pid"
  wait_listening "$port" "$pid" || fail "inetd did not listen: $(cat "$work/inetd.out")"
  run_load inetd "$port" "$exchanges"
  # Every line in the log, where the handlers' last lines may still come.
  for _ in $(seq 1 100); do
    (($(messages inetd | grep -cE "^<30>.* server: $line_pattern") == exchanges)) && break
    sleep 0.1
  done
  expect_count "inetd: -v lines in the system log at daemon.info" \
    "$(messages inetd | grep -cE "^<30>.* server: $line_pattern")" "$exchanges"
  # inetd's own words, a rate limit or a failure among them: none.
  others=$(messages inetd | grep -vE "^<30>.* server: $line_pattern" || true)
  [[ -z "$others" ]] || fail "inetd logged: $others"
  stop "$pid"
}

# ---- xinetd: the shipped stanza ----
test_xinetd() {
  local port sock pid ends unclean ended
  port=$(free_port)
  syslog_at xinetd
  sock=$log_sock
  {
    printf 'defaults\n{\n}\n'
    sed "s|^\tport\t\t= 8080|\tport\t\t= $port\n\tbind\t\t= 127.0.0.1|; s|/usr/bin/server|$server|" \
      "$examples/xinetd.greeting"
  } >"$work/xinetd.conf"
  grep -q "port		= $port" "$work/xinetd.conf" || fail "xinetd: no port line in $examples/xinetd.greeting"
  (with_dev_log "$sock" "$xinetd" -dontfork -stayalive -pidfile "$work/xinetd.pid" -f "$work/xinetd.conf") \
    >"$work/xinetd.out" 2>&1 &
  pid=$!
  started "$pid"
  wait_listening "$port" "$pid" || fail "xinetd did not listen: $(cat "$work/xinetd.out") $(messages xinetd)"
  run_load xinetd "$port" "$exchanges"
  for _ in $(seq 1 100); do
    (($(messages xinetd | grep -c ' EXIT: greeting ') == exchanges)) && break
    sleep 0.1
  done
  expect_count "xinetd: -v lines in the system log at daemon.info" \
    "$(messages xinetd | grep -cE "^<30>.* server: $line_pattern")" "$exchanges"
  # Every end that xinetd logs must have status 0. Now and then xinetd
  # logs no end for one of a burst of 600 (seen in 3 of 22 runs on a quick
  # machine: 599 ends for 600 starts and 600 served exchanges, with no
  # process of the service left), so up to 1% may be missing.
  ends=$(messages xinetd | grep ' EXIT: greeting ' || true)
  unclean=$(grep -v ' status=0 ' <<<"$ends" || true)
  [[ -z "$unclean" ]] || fail "xinetd: ends logged with a status other than 0: $(head -n 3 <<<"$unclean")"
  ended=$(grep -c . <<<"$ends" || true)
  ((ended >= exchanges - exchanges / 100)) || fail "xinetd: $ended ends logged for $exchanges exchanges"
  ! messages xinetd | grep -E 'FAIL|Deactivating|status=[1-9]' || fail "xinetd logged a failure"
  stop "$pid"
}

# ---- tcpserver: the shipped command ----
test_tcpserver() {
  local port pid command
  port=$(free_port)
  command=$(sed -n 's/^exec //p' "$examples/tcpserver.run")
  [[ -n "$command" ]] || fail "tcpserver: no command in $examples/tcpserver.run"
  command=${command% 2>&1}
  command=${command/ 0 8080 / 127.0.0.1 $port }
  command=${command//\/usr\/bin\/server/$server}
  read -r -a argv <<<"$command"
  "${argv[@]}" 2>"$work/tcpserver.log" &
  pid=$!
  started "$pid"
  wait_listening "$port" "$pid" || fail "tcpserver did not listen: $(cat "$work/tcpserver.log")"
  run_load tcpserver "$port" "$exchanges"
  for _ in $(seq 1 100); do
    (($(grep -c '^tcpserver: end ' "$work/tcpserver.log") == exchanges)) && break
    sleep 0.1
  done
  expect_count "tcpserver: ends logged with status 0" \
    "$(grep -cE '^tcpserver: end [0-9]+ status 0$' "$work/tcpserver.log")" "$exchanges"
  expect_count "tcpserver: -v lines on its stderr" "$(grep -cE "^$line_pattern" "$work/tcpserver.log")" \
    "$exchanges"
  stop "$pid"
}

# ---- socat, forking a server for each connection ----
test_socat() {
  local port pid
  port=$(free_port)
  socat -d "TCP-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork" "EXEC:$server -i" 2>"$work/socat.log" &
  pid=$!
  started "$pid"
  wait_listening "$port" "$pid" || fail "socat did not listen: $(cat "$work/socat.log")"
  run_load socat "$port" "$exchanges"
  ! grep -E 'exited with status [1-9]|E ' "$work/socat.log" || fail "socat logged a failure"
  stop "$pid"
}

# ---- a system log that takes nothing ----
# A log socket that is never read, its queue filled first: inetd's server
# still serves, and ends within its bound (about 2 s) instead of waiting on
# the log for ever.
test_stuck_log() {
  local port sock pid
  port=$(free_port)
  sock=$work/stuck.log.sock
  # A reader that binds the socket and is then stopped; its queue is
  # filled until a send waits.
  socat -u "UNIX-RECV:$sock,mode=666" OPEN:/dev/null &
  local reader=$!
  started "$reader"
  for _ in $(seq 1 100); do [[ -S "$sock" ]] && break; sleep 0.05; done
  [[ -S "$sock" ]] || fail "the stuck log socket did not appear"
  kill -STOP "$reader"
  yes filler | head -n 100000 | timeout 5 logger -d -u "$sock" || true
  sed -n "/^8080/ { s|^8080|127.0.0.1:$port|; s|\ttcp\t|\ttcp4\t|; s|/usr/bin/server|$server|; p }" \
    "$examples/inetd.conf" >"$work/stuck.conf"
  (with_dev_log "$sock" /usr/sbin/inetd -i "$work/stuck.conf") >"$work/stuck.out" 2>&1 &
  pid=$!
  started "$pid"
  wait_listening "$port" "$pid" || fail "inetd (stuck log) did not listen: $(cat "$work/stuck.out")"
  run_load stuck_log "$port" 20
  local left
  for _ in $(seq 1 300); do
    left=$(pgrep -P "$pid" -c || true)
    ((left == 0)) && break
    sleep 0.1
  done
  ((left == 0)) || fail "stuck log: $left servers still waiting 30 s after their exchange"
  echo "stuck_log: every server ended"
  stop "$pid"
}

for case in ${SUPERSERVERS_CASES:-inetd xinetd tcpserver socat stuck_log}; do
  "test_$case"
done
echo "superservers: all served"
