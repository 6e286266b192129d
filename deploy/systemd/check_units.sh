#!/usr/bin/env bash
# Checks the systemd units offline, as installed: installs the build into a
# temporary prefix (so ExecStart= names a server that exists and the manual
# pages that Documentation= names are there), then
# - "systemd-analyze verify" must accept every unit without a word: the
#   single pair, the standalone service, and an instance of each template
#   (greeting-server@PORT and the inetd pair greeting-server-inetd@PORT);
# - "systemd-analyze security" must rate each service's exposure 1.5 or
#   less: the socket-activated greeting-server.service and its template,
#   greeting-server-standalone.service, which binds its own port, and the
#   inetd mode's greeting-server-inetd@.service;
# - each socket and its service must agree on the port;
# - the four services must share one sandbox: the standalone one may differ
#   only in the lines that binding a port below 1024 needs, the inetd one
#   only in having no Unix socket; the three that run the listener also
#   share how they start, stop and restart;
# - the three listeners are Type=notify, with a Unix socket allowed for
#   it, and a start limit that 10 restarts in a row never reach while a
#   start that fails again and again, each RestartSec=, does;
# - every system call that the installed server makes, socket-activated and
#   standalone, while it starts (telling a notify socket), serves an
#   exchange and collects its handler, must pass the service's
#   SystemCallFilter=: one that did not
#   would fail with EPERM in the service only, where no test runs;
# - as root: the standalone unit's identity (an unprivileged user with its
#   AmbientCapabilities=, in a private user namespace if PrivateUsers=yes)
#   can bind a port below 1024, while a private user namespace alone cannot.
# Exits 77 (skipped) without systemd-analyze or strace; under CI that is a
# failure.
# Usage: check_units.sh BUILD_DIR
set -euo pipefail
source "$(dirname "$0")/../../scripts/lib.sh"

build_dir=$1
max_exposure=1.5

for tool in systemd-analyze systemd-socket-activate strace; do
  command -v "$tool" >/dev/null && continue
  echo "unit check skipped: no $tool (make deps installs it)"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
done

fail() { echo "FAIL: $*"; exit 1; }

root=$(mktemp -d)
trap 'stop_server; rm -rf "$root"' EXIT
cmake --install "$build_dir" --prefix "$root/usr" >/dev/null
units=$root/usr/lib/systemd/system
socket_unit=$units/greeting-server.socket
service_unit=$units/greeting-server.service
standalone_unit=$units/greeting-server-standalone.service
template_socket=$units/greeting-server@.socket
template_unit=$units/greeting-server@.service
inetd_socket=$units/greeting-server-inetd@.socket
inetd_unit=$units/greeting-server-inetd@.service

# verify: exit status 0 and no output, since unknown keys and the like are
# only warned about. Templates are verified as instances.
report=$(cd "$units" && MANPATH=$root/usr/share/man \
  systemd-analyze verify greeting-server.socket greeting-server.service \
  greeting-server-standalone.service greeting-server@8081.socket greeting-server@8081.service \
  greeting-server-inetd@8090.socket 2>&1) ||
  fail "systemd-analyze verify: $report"
[[ -z "$report" ]] || fail "systemd-analyze verify complained: $report"
echo "verify: every unit accepted"

# "→ Overall exposure level for greeting-server.service: 1.1 OK 🙂"
for unit in "$service_unit" "$standalone_unit" "$template_unit" "$inetd_unit"; do
  exposure=$(systemd-analyze security --offline=true "$unit" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
  [[ -n "$exposure" ]] || fail "no exposure level for ${unit##*/} from systemd-analyze security"
  awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
    fail "${unit##*/}: exposure $exposure is above $max_exposure"
  echo "security: ${unit##*/} exposure $exposure (at most $max_exposure)"
done

# The server refuses a passed socket on another port than its PORT argument.
listen_port=$(sed -n 's/^ListenStream=.*:\([0-9]*\)$/\1/p' "$socket_unit")
exec_port=$(sed -n 's/^ExecStart=.* \([0-9]*\)$/\1/p' "$service_unit")
[[ -n "$listen_port" && "$listen_port" == "$exec_port" ]] ||
  fail "ListenStream= port '$listen_port' and ExecStart= port '$exec_port' differ"
grep -qx 'Accept=no' "$socket_unit" || fail "the socket unit must say Accept=no"
for unit in "$service_unit" "$standalone_unit" "$template_unit" "$inetd_unit"; do
  [[ -x "$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")" ]] ||
    fail "ExecStart= of ${unit##*/} does not name the installed server"
done
echo "units agree: port $listen_port, one server for all connections"
# The templates: the instance name is the port of the socket and the
# server's PORT; the inetd socket accepts, its service takes the connection.
grep -qx 'ListenStream=%i' "$template_socket" || fail "greeting-server@.socket must listen on %i"
grep -qx 'Accept=no' "$template_socket" || fail "greeting-server@.socket must say Accept=no"
# shellcheck disable=SC2016 # systemd's variable, written as in the unit
grep -q '^ExecStart=[^ ]*/server \$GREETING_SERVER_OPTIONS %i$' "$template_unit" ||
  fail "greeting-server@.service must run the server on port %i with the options"
grep -qx 'ListenStream=%i' "$inetd_socket" || fail "greeting-server-inetd@.socket must listen on %i"
grep -qx 'Accept=yes' "$inetd_socket" || fail "greeting-server-inetd@.socket must say Accept=yes"
for line in 'StandardInput=socket' 'StandardOutput=socket' 'StandardError=journal' 'SuccessExitStatus=255'; do
  grep -qx "$line" "$inetd_unit" || fail "greeting-server-inetd@.service lacks $line"
done
grep -q '^ExecStart=[^ ]*/server -i ' "$inetd_unit" || fail "greeting-server-inetd@.service must run server -i"
echo "templates agree: the instance is the port; the inetd pair accepts and runs server -i"

# sandbox UNIT: its sandbox lines (identity, files, kernel interfaces).
sandbox() {
  grep -E '^(DynamicUser|User|CapabilityBoundingSet|AmbientCapabilities|NoNewPrivileges|SecureBits|RestrictSUIDSGID|PrivateUsers|UMask|Protect[A-Za-z]*|Private[A-Za-z]*|DevicePolicy|ProcSubset|RemoveIPC|KeyringMode|Restrict[A-Za-z]*|LockPersonality|MemoryDenyWriteExecute|SystemCall[A-Za-z]*)=' "$1"
}
# lifecycle UNIT: how a listener's service starts, stops and restarts.
lifecycle() {
  grep -E '^(Type|EnvironmentFile|Restart|KillMode|KillSignal|TimeoutStopSec|TasksMax|StartLimitIntervalSec|StartLimitBurst)=' "$1"
}
differ=$(diff <(sandbox "$service_unit") <(sandbox "$template_unit")) ||
  fail "the sandboxes of greeting-server.service and ${template_unit##*/} differ: $differ"
# The inetd mode tells systemd nothing, so it has no Unix socket.
differ=$(diff <(sandbox "$service_unit" | grep -v '^RestrictAddressFamilies=') \
  <(sandbox "$inetd_unit" | grep -v '^RestrictAddressFamilies=')) ||
  fail "the sandboxes of greeting-server.service and ${inetd_unit##*/} differ: $differ"
grep -qx 'RestrictAddressFamilies=AF_INET AF_INET6' "$inetd_unit" ||
  fail "${inetd_unit##*/} must allow internet sockets only"
# The standalone unit: but for what a port below 1024 needs.
below_1024='^(CapabilityBoundingSet|AmbientCapabilities|PrivateUsers)='
differ=$(diff <(sandbox "$service_unit" | grep -Ev "$below_1024") \
  <(sandbox "$standalone_unit" | grep -Ev "$below_1024")) ||
  fail "the sandboxes of greeting-server.service and the standalone unit differ: $differ"
for unit in "$template_unit" "$standalone_unit"; do
  differ=$(diff <(lifecycle "$service_unit" | grep -v '^RestartSec=') \
    <(lifecycle "$unit" | grep -v '^RestartSec=')) ||
    fail "greeting-server.service and ${unit##*/} start and stop differently: $differ"
done
echo "sandbox: the four services share it; the three listeners start and stop alike"

# The listeners tell systemd when they are ready, over a Unix socket, and
# their start limit lets 10 restarts in a row pass (11 starts) while a
# start that fails again and again, each RestartSec=, meets it within its
# interval: a visible "failed", not a loop for ever.
seconds() { sed -n "s/^$1=\([0-9]*\)s\{0,1\}\$/\1/p" "$2"; }
for unit in "$service_unit" "$template_unit" "$standalone_unit"; do
  grep -qx 'Type=notify' "$unit" || fail "${unit##*/} must say Type=notify"
  grep -qx 'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX' "$unit" ||
    fail "${unit##*/} must allow a Unix socket for the notify socket"
  interval=$(seconds StartLimitIntervalSec "$unit")
  burst=$(sed -n 's/^StartLimitBurst=\([0-9]*\)$/\1/p' "$unit")
  pace=$(seconds RestartSec "$unit")
  [[ -n "$interval" && -n "$burst" && -n "$pace" ]] ||
    fail "${unit##*/}: StartLimitIntervalSec=, StartLimitBurst= and RestartSec= must be set in seconds"
  ((burst >= 11)) || fail "${unit##*/}: StartLimitBurst=$burst refuses the 11th start of 10 restarts in a row"
  ((burst * pace < interval)) ||
    fail "${unit##*/}: $burst failed starts, one each ${pace}s, never meet the limit of ${interval}s"
  echo "start: ${unit##*/} is Type=notify; $burst starts in ${interval}s, a failing start retried each ${pace}s ends failed"
done

# allowed_calls UNIT: the system calls that the unit's SystemCallFilter=
# lines let through: the groups and names of the allow list, expanded
# through systemd's own table, less those of the "~" lines.
allowed_calls() {
  systemd-analyze syscall-filter 2>/dev/null | awk -v unit="$1" '
    function expand(name, into,   i, n, parts) {
      if (name !~ /^@/) { into[name] = 1; return }
      n = split(members[name], parts, " ")
      for (i = 1; i <= n; i++) expand(parts[i], into)
    }
    /^@/ { group = $1; next }
    /^ +[-@a-z_0-9]+$/ && group != "" { members[group] = members[group] " " $1 }
    END {
      while ((getline line < unit) > 0) {
        if (line !~ /^SystemCallFilter=/) continue
        sub(/^SystemCallFilter=/, "", line)
        deny = sub(/^~/, "", line)
        n = split(line, names, " ")
        for (i = 1; i <= n; i++) {
          if (deny) expand(names[i], denied)
          else expand(names[i], allowed)
        }
      }
      for (name in allowed) if (!(name in denied)) print name
    }' | sort -u
}

# made_calls TRACE SERVER: the system calls in an strace -f log from the
# server's own execve on (before it, systemd-socket-activate ran).
made_calls() {
  awk -v server="$2" '
    index($0, "execve(\"" server "\"") && / = 0$/ { started = 1 }
    started && match($0, /^[0-9]+ +[a-z_0-9]+\(/) {
      call = substr($0, RSTART, RLENGTH - 1); sub(/^[0-9]+ +/, "", call); print call
    }' "$1" | sort -u
}

# check_calls UNIT COMMAND...: runs COMMAND (with "{port}" for a free
# port) under strace, holds one exchange with it, stops it, and requires
# every system call that UNIT's server made to pass UNIT's filter.
check_calls() {
  local unit=$1 server made refused trace=$root/trace
  shift
  server=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
  rm -f "$trace"
  start_server "$root/server.log" strace -f -qq -o "$trace" "$@"
  got=$("$root/usr/bin/client" 127.0.0.1 "$server_port" hello)
  [[ "$got" == *"howdy there!" ]] || fail "no exchange with the traced server: $got"
  # The handler ends and the listener collects it before it is stopped.
  for _ in $(seq 1 100); do
    grep -q '^[0-9]* wait4(' "$trace" && break
    sleep 0.02
  done
  # strace blocks SIGTERM while it traces; the server, its child, ends by
  # it, and strace then ends with it.
  kill "$(pgrep -P "$server_pid")"
  stop_server
  made=$(made_calls "$trace" "$server")
  [[ -n "$made" ]] || fail "strace saw no system call of $server"
  refused=$(comm -23 <(echo "$made") <(allowed_calls "$unit"))
  [[ -z "$refused" ]] || fail "${unit##*/}: its SystemCallFilter= refuses: ${refused//$'\n'/ }"
  echo "system calls: all $(echo "$made" | wc -l) that the server made pass the filter of ${unit##*/}"
}

# The listeners with a notify socket to tell, as systemd gives them: one
# that nobody holds, so that the datagrams' calls are made (and fail).
export NOTIFY_SOCKET=@greeting-check-units-$$
server=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$service_unit")
check_calls "$service_unit" systemd-socket-activate -l "127.0.0.1:{port}" "$server" "{port}"
server=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$standalone_unit")
check_calls "$standalone_unit" "$server" -r "{port}"
unset NOTIFY_SOCKET
# The template's filter is that of greeting-server.service (same sandbox,
# above). The inetd mode: a connection on standard input and output.
server=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$inetd_unit")
check_calls "$inetd_unit" systemd-socket-activate --inetd -a -l "127.0.0.1:{port}" "$server" -i

# A port below 1024 for the standalone unit: only where this script may
# change users and capabilities.
if [[ $(id -u) != 0 ]] || ! command -v setpriv >/dev/null || ! command -v unshare >/dev/null; then
  echo "low port: not checked (needs root, setpriv and unshare)"
  exit 0
fi
# A port below 1024 that no socket uses, in any state: the server does not
# set SO_REUSEADDR, so a connection of an earlier run in TIME_WAIT would
# make its bind fail.
port_in_use() {
  awk -v p="$(printf ':%04X' "$1")" 'FNR > 1 && substr($2, length($2) - 4) == p { found = 1 }
                                     END { exit !found }' /proc/net/tcp /proc/net/tcp6
}
low_port=
for port in $(shuf -i 600-1023); do
  port_in_use "$port" || { low_port=$port; break; }
done
[[ -n "$low_port" ]] || fail "no unused port from 600 to 1023"
# The unit's capabilities as setpriv names them: CAP_NET_BIND_SERVICE is
# +net_bind_service.
caps=$(sed -n 's/^AmbientCapabilities=//p' "$standalone_unit" | tr ' ' '\n' |
  sed -n 's/^CAP_\(.*\)/+\L\1/p' | paste -sd, -)
identity=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps="-all${caps:+,$caps}"
  --ambient-caps="-all${caps:+,$caps}" --bounding-set="-all${caps:+,$caps}")
# A private user namespace gives more capabilities than the unit does, but
# only inside it: if the bind fails there, it fails in the unit too.
grep -qx 'PrivateUsers=yes' "$standalone_unit" && identity=(unshare --user --map-root-user)
# The unprivileged user must reach the installed server.
chmod a+rx "$root"
"${identity[@]}" "$server" "$low_port" >"$root/low.log" 2>&1 &
server_pid=$!
for _ in $(seq 1 250); do
  listening "$low_port" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.02
done
listening "$low_port" ||
  fail "greeting-server-standalone.service cannot bind port $low_port: $(cat "$root/low.log")"
got=$("$root/usr/bin/client" 127.0.0.1 "$low_port" hello)
stop_server
[[ "$got" == *"howdy there!" ]] || fail "no exchange on port $low_port: $got"
echo "low port: the standalone unit's identity ($caps) serves port $low_port"
# The reason for PrivateUsers=no there: inside a private user namespace, even
# with every capability of it, the bind is refused.
got=$(timeout 10 unshare --user --map-root-user "$server" "$low_port" 2>&1) &&
  fail "a private user namespace bound port $low_port"
[[ "${got%%$'\n'*}" == "bind: Permission denied" ]] || fail "in a private user namespace: $got"
echo "low port: refused in a private user namespace (${got%%$'\n'*})"
