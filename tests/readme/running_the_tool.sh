#!/usr/bin/env bash
# Runs the command lines of the README's "Running the tool" section as they stand, from a folder laid
# out as the repository (its examples/ and the build folder as build/), with the system's temporary
# folder moved into the scratch folder (TMPDIR, and any path written under /tmp/). Each tool run is
# checked against what the section says: the exit status written after it ("# exit N"), the output's
# format (compressed unless "-compress" says otherwise) and kind (a vehicle with its meta files only
# with -vhcl), the -v report on standard output and nothing there without it, and after a failure the
# output left as it was and the error in Error.log of the working folder. The section runs twice in a
# row, as a reader who tries it again, and each `cp -r` must leave an exact copy of what it copies:
# a copy into a folder left by the first run would land inside the old one.
#
#   running_the_tool.sh <README.md> <build folder> <scratch folder>
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 <README.md> <build folder> <scratch folder>" >&2
  exit 2
fi
readme="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
build="$(cd "$2" && pwd)"
rm -rf "$3"
mkdir -p "$3/root" "$3/tmp"
scratch="$(cd "$3" && pwd)"
export TMPDIR="$scratch/tmp"
ln -s "$(dirname "$readme")/examples" "$scratch/root/examples"
ln -s "$build" "$scratch/root/build"

lines="$(awk '/^## /{ on = ($0 == "## Running the tool"); next } on && /^    /{ print substr($0, 5) }' "$readme")"
if [ -z "$lines" ]; then
  echo "README: no command lines in a section \"Running the tool\"" >&2
  exit 1
fi

failures=0
tool_runs=0
vehicle_runs=0
verbose_runs=0
plain_runs=0
failed_runs=0

bad() {
  echo "README (run $run): $current: $*" >&2
  failures=$((failures + 1))
}

step_done() {
  current="$2"
  [ "$1" -eq "$3" ] || bad "exit status $1, expected $3"
}

# After `cp -r <from> <to>`: <to> holds exactly what <from> holds.
fresh_copy() {
  local difference
  difference="$(diff -rq "$1" "$2" 2>&1)" || bad "$2 is not a fresh copy of $1: $difference"
}

# The kind of data file: its four-character tag, stored last byte first after the format word.
file_tag() { dd if="$1" bs=1 skip=4 count=4 2>/dev/null | rev; }
file_format() { od -An -tu4 -N4 "$1" | tr -d ' '; }

tool_run() {
  current="$1"
  local want="$2"
  shift 2
  tool_runs=$((tool_runs + 1))
  if [ ! -x "$tessmill" ]; then
    bad "\$tessmill ($tessmill) is not the built tool"
    return
  fi
  local input="" output="" compress="yes" verbose=0 vehicle=0 words=("$@") i
  for ((i = 0; i < ${#words[@]}; ++i)); do
    case "${words[i]}" in
      -input) input="${words[++i]}" ;;
      -output) output="${words[++i]}" ;;
      -compress) compress="${words[++i]}" ;;
      -v) verbose=1 ;;
      -vhcl) vehicle=1 ;;
    esac
  done
  local before="absent" log_before=0 status=0
  [ -e "$output" ] && before="$(cksum <"$output")"
  [ -e Error.log ] && log_before="$(stat -c %s Error.log)"
  "$tessmill" "$@" >"$scratch/out" 2>"$scratch/err" || status=$?
  [ "$status" -eq "$want" ] || bad "exit status $status, expected $want; stdout: $(cat "$scratch/out") stderr: $(cat "$scratch/err")"

  if [ "$status" -ne 0 ]; then
    failed_runs=$((failed_runs + 1))
    local after="absent"
    [ -e "$output" ] && after="$(cksum <"$output")"
    [ "$after" = "$before" ] || bad "the failed run changed its output $output"
    [ -s "$scratch/out" ] || [ -s "$scratch/err" ] || bad "the failed run said nothing"
    if [ -s "$scratch/err" ]; then
      local record
      record="$(tail -n 1 "$scratch/err")"
      if [ ! -e Error.log ]; then
        bad "no Error.log in the working folder $PWD"
      elif ! tail -c +"$((log_before + 1))" Error.log | grep -qF -- "$record"; then
        bad "Error.log in $PWD does not hold: $record"
      fi
    fi
    return
  fi

  [ -s "$output" ] || { bad "no output $output"; return; }
  [ -s "$scratch/err" ] && bad "standard error: $(cat "$scratch/err")"
  local format=4
  [ "$compress" = "yes" ] || format=1
  [ "$(file_format "$output")" = "$format" ] || bad "$output is in format $(file_format "$output"), expected $format"
  local kind="scne" meta="${output%.*}_meta.vhcm" partsmeta="${output%.*}_meta_dlc_vparts.vvpm"
  [ "$vehicle" -eq 1 ] && kind="vhcl"
  [ "$(file_tag "$output")" = "$kind" ] || bad "$output holds a '$(file_tag "$output")', expected a '$kind'"
  if [ "$vehicle" -eq 1 ]; then
    vehicle_runs=$((vehicle_runs + 1))
    [ -s "$meta" ] && [ -s "$partsmeta" ] || bad "the vehicle's meta files are missing beside $output"
  elif [ -e "$meta" ] || [ -e "$partsmeta" ]; then
    bad "a scene build wrote vehicle meta files beside $output"
  fi
  [ "$compress" = "yes" ] || plain_runs=$((plain_runs + 1))
  if [ "$verbose" -eq 1 ]; then
    verbose_runs=$((verbose_runs + 1))
    # The report names the source as the tool spells paths, in lower case.
    local heading="Building Scene: ${input,,}"
    [ "$vehicle" -eq 1 ] && heading="Building Vehicle: ${input,,}"
    grep -qxF -- "$heading" "$scratch/out" || bad "the -v report lacks \"$heading\""
    grep -qxF "Done." "$scratch/out" || bad "the -v report does not end in \"Done.\""
  elif [ -s "$scratch/out" ]; then
    bad "standard output without -v: $(cat "$scratch/out")"
  fi
}

finish() {
  current="the section"
  [ "$tool_runs" -gt 0 ] || bad "runs the tool nowhere"
  [ "$vehicle_runs" -gt 0 ] || bad "builds no vehicle with -vhcl"
  [ "$verbose_runs" -gt 0 ] || bad "shows no -v report"
  [ "$plain_runs" -gt 0 ] || bad "shows no -compress"
  [ "$failed_runs" -gt 0 ] || bad "shows no failing run"
  # Only the working folder of each run gets an Error.log.
  echo "$PWD/Error.log" >>"$scratch/working-logs"
  local logs
  logs="$(find "$scratch" -name Error.log | grep -vxF -f "$scratch/working-logs" || true)"
  [ -z "$logs" ] || bad "Error.log written outside the working folder: $logs"
  echo "README (run $run): $tool_runs tool runs as the section says ($failures faults)"
  exit $((failures > 0))
}

# One script of the section's lines, each followed by the check of its exit status; lines that run the
# tool go through tool_run, which checks what they wrote.
script="$scratch/commands.sh"
{
  echo 'run="$1"'
  declare -p scratch failures tool_runs vehicle_runs verbose_runs plain_runs failed_runs
  declare -f bad step_done fresh_copy file_tag file_format tool_run finish
  printf 'cd %q\n' "$scratch/root"
  while IFS= read -r line; do
    want=0
    if [[ $line =~ \#\ exit\ ([0-9]+) ]]; then
      want="${BASH_REMATCH[1]}"
    fi
    command="$(sed -E 's/(^|[[:space:]]+)#.*$//' <<<"$line")"
    command="${command//\/tmp\//$scratch/tmp/}"
    [ -n "$command" ] || continue
    if [[ $command == '$tessmill '* ]]; then
      printf 'tool_run %q %s %s\n' "$line" "$want" "${command#\$tessmill }"
    else
      printf '%s\n' "$command"
      printf 'step_done $? %q %s\n' "$line" "$want"
      if [[ $command == 'cp -r '* ]]; then
        printf 'fresh_copy %s\n' "${command#cp -r }"
      fi
    fi
  done <<<"$lines"
  echo finish
} >"$script"
status=0
for run in 1 2; do
  bash "$script" "$run" || status=1
done
exit $status
