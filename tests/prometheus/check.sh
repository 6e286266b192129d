#!/usr/bin/env bash
# The monitoring examples of deploy/prometheus as Debian's tools read them:
# promtool checks prometheus.yml (with its rule file at the tree's path)
# and greeting-rules.yml, and runs the rules' unit tests
# (greeting-rules.test.yml beside this script); amtool checks
# alertmanager.yml and the blackbox exporter its modules.
# Usage: check.sh   (exits 77 when promtool is missing; under CI that fails)
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
examples=$source_dir/deploy/prometheus

skip() {
  echo "SKIP: $*"
  [[ "${CI:-}" == true ]] && exit 1
  exit 77
}
for tool in promtool amtool prometheus-blackbox-exporter; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh installs it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/prometheus-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The configuration names its rule file where the install puts it; the
# check reads the tree's instead, and checks that it names no other.
grep -q '^  - /etc/prometheus/greeting-rules.yml$' "$examples/prometheus.yml" ||
  { echo "FAIL: prometheus.yml does not load /etc/prometheus/greeting-rules.yml" >&2; exit 1; }
sed "s|/etc/prometheus/greeting-rules.yml|$examples/greeting-rules.yml|" "$examples/prometheus.yml" >"$work/prometheus.yml"
promtool check config "$work/prometheus.yml"
promtool check rules "$examples/greeting-rules.yml"
promtool test rules "$source_dir/tests/prometheus/greeting-rules.test.yml"
amtool check-config "$examples/alertmanager.yml"
prometheus-blackbox-exporter --config.check --config.file="$examples/blackbox.yml"
