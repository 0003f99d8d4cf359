#!/usr/bin/env bash
# Converts the bundled sample project (its scene, and its car with -vhcl) with the freshly built tool
# and lists what it wrote.
set -euo pipefail
build="${1:-build}"
tool="$build/tools/Tessmill/tessmill"
if [ ! -x "$tool" ]; then
  echo "demo: the tessmill program was not built ($tool)." >&2
  exit 1
fi
exec bash examples/sample/run.sh "$tool" "$build/sample-output"
