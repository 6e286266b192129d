#!/bin/sh
# keepalived's notify script on a balancer host: each change of a VRRP
# instance's state, written for node_exporter's textfile collector, which
# Prometheus reads as greeting_vrrp_state{vrrp_instance, state}, 1 for the
# state the instance is in and 0 for the others. keepalived.conf names it
# (notify ... root); install it where only root may change it:
#     install -m 755 vrrp-state.sh /etc/keepalived/vrrp-state.sh
# keepalived calls it as: vrrp-state.sh INSTANCE|GROUP NAME STATE PRIORITY
set -eu

dir=/var/lib/prometheus/node-exporter
kind=$1 name=$2 state=$3
[ "$kind" = INSTANCE ] || exit 0
case $name in
  *[!A-Za-z0-9_.-]* | "") echo "vrrp-state: unexpected instance name" >&2; exit 1 ;;
esac
case $state in
  MASTER | BACKUP | FAULT | STOP) ;;
  *) echo "vrrp-state: unexpected state $state" >&2; exit 1 ;;
esac

# Written beside the file and renamed over it: the collector reads the old
# file or the new one, never a part.
file=$dir/keepalived-$name.prom
tmp=$dir/.keepalived-$name.prom.$$
{
  echo "# HELP greeting_vrrp_state keepalived's state of the VRRP instance on this host, 1 for the current one."
  echo "# TYPE greeting_vrrp_state gauge"
  for s in MASTER BACKUP FAULT STOP; do
    v=0
    [ "$s" = "$state" ] && v=1
    echo "greeting_vrrp_state{vrrp_instance=\"$name\",state=\"$s\"} $v"
  done
} >"$tmp"
chmod 644 "$tmp"
mv -f "$tmp" "$file"
