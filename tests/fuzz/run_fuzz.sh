#!/usr/bin/env bash
# run_fuzz.sh FUZZER SEEDS WORK SECONDS: runs a libFuzzer target for a bounded time on the seeds, in a
# fresh work folder (its corpus, any crash file and Error.log land there). Fails on any finding.
set -euo pipefail
fuzzer="$1" seeds="$2" work="$3" seconds="$4"
rm -rf "$work"
mkdir -p "$work/corpus"
cd "$work"
# Findings are written to the work folder; stdout (texts the code prints) is closed.
exec "$fuzzer" -max_total_time="$seconds" -seed=1 -timeout=20 -rss_limit_mb=2048 -close_fd_mask=1 \
  -artifact_prefix="$work/" -print_final_stats=1 "$work/corpus" "$seeds"
