#!/usr/bin/env bash
# Converts the sample project and compares a text dump of every file written (one line per value,
# floats with their exact bits) with the committed dumps under golden/. With --update the committed
# dumps are rewritten instead, so an output change is always a reviewed text diff.
#
#   golden.sh [--update] <tessmill program> <dumprecord program> <scratch folder>
set -euo pipefail
update=0
if [ "${1:-}" = "--update" ]; then
  update=1
  shift
fi
if [ $# -ne 3 ]; then
  echo "usage: $0 [--update] <tessmill program> <dumprecord program> <scratch folder>" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")" && pwd)"
tool="$1"
dumper="$2"
scratch="$3"
golden="$here/golden"

rm -rf "$scratch"
mkdir -p "$scratch"
bash "$here/run.sh" "$tool" "$scratch/output" >"$scratch/run.log" 2>&1 || {
  cat "$scratch/run.log" >&2
  exit 1
}
dumps="$scratch/dumps"
(cd "$scratch/output" && find . -type f ! -name Error.log | sort) | while read -r f; do
  mkdir -p "$(dirname "$dumps/$f")"
  "$dumper" "$scratch/output/$f" >"$dumps/$f.txt"
done

if [ "$update" = 1 ]; then
  rm -rf "$golden"
  cp -r "$dumps" "$golden"
  echo "golden: rewrote $(find "$golden" -type f | wc -l) dumps under $golden"
  exit 0
fi

# The same files, then the same lines; the first differing lines of each file are shown.
status=0
if ! diff <(cd "$golden" && find . -type f | sort) <(cd "$dumps" && find . -type f | sort) >"$scratch/files.diff"; then
  echo "golden: the sample wrote other files than the committed dumps list (< committed, > now):" >&2
  cat "$scratch/files.diff" >&2
  status=1
fi
while read -r f; do
  [ -f "$dumps/$f" ] || continue
  if ! diff -u --label "committed/$f" --label "now/$f" "$golden/$f" "$dumps/$f" >"$scratch/one.diff"; then
    echo "golden: $f differs ($(grep -c '^[-+][^-+]' "$scratch/one.diff") lines); the first differences:" >&2
    head -n 40 "$scratch/one.diff" >&2
    status=1
  fi
done < <(cd "$golden" && find . -type f | sort)
if [ "$status" != 0 ]; then
  echo "golden: the sample's output changed; if that is meant, run 'make sample' and review the diff" >&2
  exit 1
fi
echo "golden: the sample's outputs match the committed dumps"
