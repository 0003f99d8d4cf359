#!/usr/bin/env bash
# Runs one benchmark program as a check rather than a measurement: of each benchmark it registers,
# only the case with the smallest first argument (the first listed among equals), for one iteration
# where the benchmark does not fix its own count or time. Fails when the program fails or a case
# reports an error, so a benchmark that crashes or stops measuring what it claims fails the tests.
#
#   smoke.sh <benchmark program> <scratch folder>
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 <benchmark program> <scratch folder>" >&2
  exit 2
fi
program="$1"
scratch="$2"
mkdir -p "$scratch"
# The programs shrink the few smallest cases that would still take long (see bench/benchsmoke.h).
export TESSMILL_BENCH_SMOKE=1

# Case names look like "BM_Name/64/8/real_time": the family, then its arguments, then settings.
cases="$("$program" --benchmark_list_tests=true)"
filter="$(awk -F/ '
  {
    size = ""
    if (NF > 1 && $2 ~ /^-?[0-9]+$/) size = $2 + 0
    if (!($1 in pick) || (size != "" && best[$1] != "" && size < best[$1])) {
      if (!($1 in pick)) order[++n] = $1
      pick[$1] = $0
      best[$1] = size
    }
  }
  END {
    for (i = 1; i <= n; ++i) {
      name = pick[order[i]]
      gsub(/[][.*+?(){}|^$\\]/, "\\\\&", name)
      printf "%s%s", (i > 1 ? "|" : ""), name
    }
  }' <<<"$cases")"
if [ -z "$filter" ]; then
  echo "smoke: $program lists no benchmarks" >&2
  exit 1
fi

# Google Benchmark 1.7 takes the minimum time in seconds; 0 stops after the first iteration.
report="$scratch/$(basename "$program").json"
"$program" --benchmark_filter="^($filter)\$" --benchmark_min_time=0 \
  --benchmark_out="$report" --benchmark_out_format=json
ran="$(grep -c '"run_name"' "$report" || true)"
want="$(awk -F'|' '{ print NF }' <<<"$filter")"
if [ "$ran" -ne "$want" ]; then
  echo "smoke: $program ran $ran of the $want cases chosen" >&2
  exit 1
fi
if grep -q '"error_occurred": true' "$report"; then
  echo "smoke: $program reported an error:" >&2
  grep -A1 '"error_occurred": true' "$report" >&2
  exit 1
fi
echo "smoke: $program ran $ran cases"
