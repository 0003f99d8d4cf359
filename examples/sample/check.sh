#!/usr/bin/env bash
# Writes the sample project again with its generator into a scratch folder and compares it with the
# committed files, byte for byte.
#
#   check.sh <make_sample program> <scratch folder>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
generator="$1"
scratch="$2"
rm -rf "$scratch"
mkdir -p "$scratch"
"$generator" "$scratch/project" >/dev/null
if ! diff -r "$here/project" "$scratch/project"; then
  echo "check: examples/sample/project differs from what make_sample writes; run 'make sample'" >&2
  exit 1
fi
echo "check: the sample project matches its generator"
