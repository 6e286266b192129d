#!/usr/bin/env bash
# Exchanges over a lossy link: the server in one network namespace, the
# clients in another, joined by a veth pair, with nftables dropping a share
# of the packets at random as they arrive on either side, so both ways. Messages of 1 to 3,000
# bytes, 12 clients at a time. Every client must get its whole exchange:
# the greeting, and the reply that the first 200 bytes of its message call
# for. A reply that the server's own reset destroyed shows up as a missing
# or cut-short line.
#
# One outcome is the server's time limit at work, not a lost reply: when
# the link holds the greeting or the message back for longer than the 30 s
# that a handler waits for the message, the handler answers "lamer" to the
# message it never got. Then the client's first read brings the greeting
# and "lamer" together, or its second read brings "lamer" where the
# message called for "howdy there!". Such an exchange, and only one that
# took 30 s or more, is counted apart as late and does not fail the test.
#
# Another is the link's alone: a client whose last step of the handshake
# is lost, and then every answer to the server's repeats of its own (about
# a minute of them), holds a connection that the server never had; it
# waits for a greeting that cannot come, until the test's time limit. Such
# an exchange shows nothing at all, and it counts apart as never accepted
# only when the server's connection log (-v) has no line for the client's
# end of it (its port, read while it still waits): one that the server did
# accept and left without its greeting fails the test.
#
# Usage: lossy_link_test.sh SERVER CLIENT
# Environment: EXCHANGES per loss level (300), LOSSES in percent ("2 10"),
#   SEED for the messages (a fixed one by default; printed on failure).
# Needs root, ip (iproute2) and nft (nftables); skipped with 77 without
# them, a failure under CI. Everything it makes (namespaces, the server)
# is removed at the end, also on failure or interruption.
set -euo pipefail

server=$1
client=$2
exchanges=${EXCHANGES:-300}
read -r -a losses <<<"${LOSSES:-2 10}"
seed=${SEED:-20261215}
port=7000
parallel=12

skip() {
  if [[ ${CI:-} == true ]]; then
    echo "lossy link: $1" >&2
    exit 1
  fi
  echo "lossy link: skipped: $1"
  exit 77
}
[[ $(id -u) == 0 ]] || skip "needs root"
command -v ip >/dev/null || skip "no ip (package iproute2)"
command -v nft >/dev/null || skip "no nft (package nftables)"

prefix=gl$$
server_ns=$prefix-srv
client_ns=$prefix-cli
work=$(mktemp -d)
server_pid=

# shellcheck disable=SC2317 # run by the trap
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  ip netns delete "$server_ns" 2>/dev/null
  ip netns delete "$client_ns" 2>/dev/null
  rm -rf "$work"
  return "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

ip netns add "$server_ns"
ip netns add "$client_ns"
ip link add "$prefix-s" type veth peer name "$prefix-c"
ip link set "$prefix-s" netns "$server_ns"
ip link set "$prefix-c" netns "$client_ns"
ip -n "$server_ns" addr add 192.0.2.1/24 dev "$prefix-s"
ip -n "$client_ns" addr add 192.0.2.2/24 dev "$prefix-c"
for ns in "$server_ns" "$client_ns"; do
  ip -n "$ns" link set lo up
done
ip -n "$server_ns" link set "$prefix-s" up
ip -n "$client_ns" link set "$prefix-c" up

# set_loss PERCENT: drops that share of the packets as they reach each
# namespace, so of those going each way. Only on arrival: a packet that
# its own sender's output hook drops is a local error that the sender's
# TCP sees and treats unlike a loss on the wire.
set_loss() {
  local ns
  for ns in "$server_ns" "$client_ns"; do
    ip netns exec "$ns" nft -f - <<EOF
table inet lossy
delete table inet lossy
table inet lossy {
  chain in { type filter hook input priority 0; numgen random mod 100 < $1 drop; }
}
EOF
  done
}

ip netns exec "$server_ns" "$server" -v -s 0 "$port" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 1 200); do
  ip netns exec "$server_ns" ss -Hltn "sport = :$port" | grep -q . && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.err" >&2; exit 1; }
  sleep 0.05
done

# The messages: a length from 1 to 3,000 and, in about half of them, the
# keyword at a place anywhere in the message, within the first 200 bytes
# or beyond them.
RANDOM=$seed
mkdir "$work/messages"
for i in $(seq 1 "$exchanges"); do
  length=$((RANDOM % 3000 + 1))
  message=$(printf '%*s' "$length" '' | tr ' ' x)
  if ((RANDOM % 2 == 0 && length >= 5)); then
    at=$((RANDOM % (length - 4)))
    message=${message:0:at}hello${message:at+5}
  fi
  printf '%s' "$message" >"$work/messages/$i"
done

# One exchange, run in the clients' namespace: prints "ok", or what went
# wrong with the message's number.
cat >"$work/exchange.sh" <<'EOF'
#!/usr/bin/env bash
client=$1 number=$2 dir=$3
message=$(cat "$dir/messages/$number")
reply=lamer
[[ ${message:0:200} == *hello* ]] && reply='howdy there!'
expected=$(printf 'GOT: Welcome fair user\nSENT: %s\nGOT: %s' "$message" "$reply")
limit=${EXCHANGE_TIMEOUT:-120}
logged_before=$(wc -l <"$dir/server.err")
start=$(date +%s%N)
"$client" 192.0.2.1 7000 "$message" >"$dir/got.$number" 2>&1 &
pid=$!
# A client still waiting shortly before the time limit: its end of the
# connection, and whether the server has logged a connection from it since
# it began (a handler logs within about 41 s of its accept, and the server
# gives up a handshake within about 63 s).
port=
if ! timeout $((limit - 5)) tail -s 0.1 --pid="$pid" -f /dev/null; then
  port=$(ss -tnpH "dport = :7000" | grep "pid=$pid," | sed -n 's/^.* 192\.0\.2\.2:\([0-9]*\) .*$/\1/p' | head -n 1)
  timeout 5 tail -s 0.1 --pid="$pid" -f /dev/null || kill "$pid" 2>/dev/null
fi
wait "$pid"
got=$(cat "$dir/got.$number")
rm -f "$dir/got.$number"
milliseconds=$((($(date +%s%N) - start) / 1000000))
logged=unknown
[[ -n $port ]] && logged=$(tail -n +$((logged_before + 1)) "$dir/server.err" | grep -c " peer=192\.0\.2\.2:$port " || true)
if [[ $got == "$expected" ]]; then
  echo ok
elif ((milliseconds >= 30000)) && [[ $got == $'GOT: Welcome fair user\nlamer\n'* ]]; then
  echo "late: message $number, greeting and lamer together after $milliseconds ms"
elif ((milliseconds >= 30000)) && [[ $got == "$(printf 'GOT: Welcome fair user\nSENT: %s\nGOT: lamer' "$message")" ]]; then
  echo "late: message $number, lamer for a message with the keyword after $milliseconds ms"
elif [[ -z $got && $logged == 0 ]]; then
  echo "silent: message $number, nothing at all after $milliseconds ms, port $port never accepted by the server"
elif [[ -z $got ]]; then
  echo "message $number: nothing at all after $milliseconds ms, port ${port:-unknown}, logged by the server: $logged"
  [[ -n $port ]] && tail -n +$((logged_before + 1)) "$dir/server.err" | grep " peer=192\.0\.2\.2:$port " || true
else
  echo "message $number (${#message} bytes, $reply), after $milliseconds ms: got '${got:0:40}' ... '${got: -40}'"
fi
EOF

failed=0
for loss in "${losses[@]}"; do
  set_loss "$loss"
  accepted_before=$(grep -c 'child started' "$work/server.out" || true)
  start=$(date +%s%N)
  seq 1 "$exchanges" |
    ip netns exec "$client_ns" xargs -P "$parallel" -I{} bash "$work/exchange.sh" "$client" {} "$work" \
      >"$work/results" || true
  seconds=$((($(date +%s%N) - start) / 1000000))
  ok=$(grep -c '^ok$' "$work/results" || true)
  late=$(grep -c '^late: ' "$work/results" || true)
  unaccepted=$(grep -c '^silent: ' "$work/results" || true)
  accepted=$(($(grep -c 'child started' "$work/server.out" || true) - accepted_before))
  lost=$((exchanges - ok - late - unaccepted))
  echo "loss ${loss}% each way: $ok of $exchanges exchanges whole, $late late (held past the server's 30 s wait for the message), $unaccepted never accepted (the handshake lost on the link), $lost lost, in ${seconds} ms"
  grep '^late: \|^silent: ' "$work/results" || true
  if ((lost > 0)); then
    grep -v '^ok$\|^late: ' "$work/results" | head -5 >&2
    echo "the server accepted $accepted connections for $exchanges exchanges" >&2
    echo "seed $seed" >&2
    failed=1
  fi
done
kill -0 "$server_pid" 2>/dev/null || { echo "the server ended" >&2; failed=1; }
exit $failed
