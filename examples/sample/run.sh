#!/usr/bin/env bash
# Converts the sample project's scene and its car (with -vhcl) with the given tool, verbose, into an
# output folder, and lists what it wrote.
#
#   run.sh <tessmill program> [output folder, default build/sample-output]
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 <tessmill program> [output folder]" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
tool="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
out="${2:-build/sample-output}"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
# The output folder is a project of its own; the tool names new folders and files in lower case.
# Earlier outputs go first, so the listing shows only what this run wrote.
rm -rf "$out/data" "$out/Error.log"

# convert <source, relative to the project> <output, relative to the output folder> [tool switches]
convert() {
  local source="$here/project/$1" output="$out/$2"
  shift 2
  # Run inside the output folder, so an Error.log of a failed run lands beside the output.
  if ! (cd "$out" && "$tool" -v "$@" -input "$source" -output "$output"); then
    echo "sample: the conversion of $source failed; see $out/Error.log" >&2
    exit 1
  fi
  if [ ! -s "$output" ]; then
    echo "sample: the tool ended without writing $output" >&2
    exit 1
  fi
  echo "sample: converted $source"
}
convert data/scene/sample/sample.kgo3 data/scene/sample/sample.scne
convert data/vehicle/sample/sample.kgo3 data/vehicle/sample/sample.vhcl -vhcl

echo "sample: output is in $out:"
(cd "$out" && find . -type f ! -name Error.log | sort | while read -r f; do
  printf '  %s (%s bytes)\n' "${f#./}" "$(stat -c %s "$f")"
done)
