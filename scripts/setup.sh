#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing,
# then runs the further set-up steps (scripts/setup.d/*.sh) in name order.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

packages=(cmake g++ make python3 pkg-config liblz4-dev libssl-dev zlib1g-dev
          libgtest-dev libgmock-dev libbenchmark-dev dpkg-dev xz-utils)
if [ -f "$here/packages.extra" ]; then
  # One package a line; blank lines and # comments ignored.
  while read -r p; do packages+=("$p"); done < <(grep -v '^\s*\(#\|$\)' "$here/packages.extra")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -eq 0 ]; then sudo=(); elif command -v sudo >/dev/null; then sudo=(sudo); else
    echo "setup: need root or sudo to install: ${missing[*]}" >&2; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ -d "$here/setup.d" ]; then
  for step in "$here"/setup.d/*.sh; do
    [ -e "$step" ] || continue
    bash "$step"
  done
fi
