#!/usr/bin/env bash
# run_fuzz.sh FUZZER SEEDS WORK SECONDS [libFuzzer options...]: runs a libFuzzer target for a bounded
# time on the seeds. WORK/run is made afresh at every run (the corpus, and the target's working
# folder); WORK/findings is never wiped: a failed run leaves its crash file and its log there, and the
# failure names both and prints the log's end.
set -euo pipefail
fuzzer="$1" seeds="$2" work="$3" seconds="$4"
shift 4
run="$work/run"
findings="$work/findings"
rm -rf "$run"
mkdir -p "$run/corpus" "$findings"
stamp="$(date +%Y%m%d-%H%M%S)-$$"
log="$run/fuzz.log"
cd "$run"
# Findings are written to the findings folder under this run's stamp; stdout (texts the code prints)
# is closed. A unit is reported as hung only after 120 s: on a busy machine a small one can take many.
status=0
"$fuzzer" -max_total_time="$seconds" -seed=1 -timeout=120 -rss_limit_mb=2048 -close_fd_mask=1 \
  -artifact_prefix="$findings/$stamp-" -print_final_stats=1 "$@" "$run/corpus" "$seeds" >"$log" 2>&1 ||
  status=$?
if [ "$status" -eq 0 ]; then
  tail -n 25 "$log"
  exit 0
fi
cp "$log" "$findings/$stamp.log"
echo "fuzz: $(basename "$fuzzer") failed with status $status; its log is $findings/$stamp.log"
found=0
for f in "$findings/$stamp-"*; do
  [ -e "$f" ] || continue
  found=1
  echo "fuzz: finding $f ($(stat -c %s "$f") bytes); reproduce (in any folder) with: $fuzzer $f"
done
[ "$found" -eq 1 ] || echo "fuzz: the run left no crash file"
echo "fuzz: the log's end:"
tail -n 80 "$log"
exit 1
