#!/usr/bin/env bash
# Fuzzes one libFuzzer target for FUZZ_SECONDS (60 unless set), from its
# seeds and the corpus it grew in earlier runs of this build tree (WORK/corpus,
# where new inputs go; the seeds in the source tree are only read).
# Any finding (a crash, a failed check, a sanitizer's report, a leak, an
# input that takes over 10 s or 2 GB) ends the run with status 1, the input
# saved in WORK/artifacts, and the command that replays it.
# Usage: run.sh TARGET SEEDS WORK [libFuzzer flag...]
set -euo pipefail
target=$1 seeds=$2 work=$3
shift 3
seconds=${FUZZ_SECONDS:-60}
mkdir -p "$work/corpus" "$work/artifacts"
status=0
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -error_exitcode=1 -timeout_exitcode=1 \
  -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" "$seeds" || status=$?
if ((status != 0)); then
  echo "run.sh: $(basename "$target") found a fault (status $status); its input is in $work/artifacts/"
  echo "run.sh: replay it with: $target $work/artifacts/FILE"
  exit 1
fi
