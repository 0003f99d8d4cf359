#!/usr/bin/env bash
# Fetches Lua 5.1.5 as Debian's source package lua5.1 and unpacks the upstream tarball into
# third_party/lua-5.1.5, where cmake/lua.cmake builds it with single-precision numbers.
#
# Debian's binary Lua uses double numbers, so the source is needed. apt is run with a private
# configuration (its own deb-src list made from this machine's apt sources, its own lists and cache
# folders), so the system's sources and state stay untouched and no address is kept in the tree.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
third="$root/third_party"
dest="$third/lua-5.1.5"
tarball="lua5.1_5.1.5.orig.tar.gz"

if [ -f "$dest/src/lua.h" ]; then
  exit 0
fi

fail() {
  echo "setup: cannot fetch the Lua 5.1.5 source: $*" >&2
  echo "setup: this step needs apt to reach Debian's source packages (package lua5.1)." >&2
  exit 1
}

mkdir -p "$third"
work="$third/.lua-apt"
rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/download"

# One deb-src line per URI and suite of every enabled apt source of this machine.
emit_sources() {
  local f
  if [ -f /etc/apt/sources.list ]; then
    awk '
      /^[ \t]*deb(-src)?[ \t]/ {
        opts = ""; i = 2
        if ($2 ~ /^\[/) {
          while (i <= NF) { opts = opts (opts ? " " : "") $i; if ($i ~ /\]$/) { i++; break } i++ }
        }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF && $j !~ /^#/; j++) comps = comps " " $j
        print "deb-src " (opts ? opts " " : "") uri " " suite comps
      }' /etc/apt/sources.list
  fi
  for f in /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '
      /^[ \t]*deb(-src)?[ \t]/ {
        opts = ""; i = 2
        if ($2 ~ /^\[/) {
          while (i <= NF) { opts = opts (opts ? " " : "") $i; if ($i ~ /\]$/) { i++; break } i++ }
        }
        uri = $i; suite = $(i + 1); comps = ""
        for (j = i + 2; j <= NF && $j !~ /^#/; j++) comps = comps " " $j
        print "deb-src " (opts ? opts " " : "") uri " " suite comps
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    # deb822 stanzas, separated by blank lines; comments and continuation lines of other fields skipped.
    awk '
      function flush() {
        if (uris != "" && suites != "" && tolower(enabled) != "no") {
          nu = split(uris, u, /[ \t]+/); ns = split(suites, s, /[ \t]+/)
          opt = signed != "" ? "[signed-by=" signed "] " : ""
          for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++)
            if (u[a] != "" && s[b] != "")
              print "deb-src " opt u[a] " " s[b] (s[b] ~ /\/$/ ? "" : " " comps)
        }
        uris = ""; suites = ""; comps = ""; signed = ""; enabled = ""
      }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      /^[^ \t]/ {
        key = tolower($1); sub(/:$/, "", key)
        val = $0; sub(/^[^:]*:[ \t]*/, "", val); sub(/[ \t]+$/, "", val)
        if (key == "uris") uris = val
        else if (key == "suites") suites = val
        else if (key == "components") comps = val
        else if (key == "enabled") enabled = val
        else if (key == "signed-by" && val !~ /^-/) signed = val
      }
      END { flush() }' "$f"
  done
}

emit_sources | awk '!seen[$0]++' > "$work/sources.list"
if [ ! -s "$work/sources.list" ]; then
  fail "no apt sources found in /etc/apt"
fi

apt_opts=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=$work/parts"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::Cache=$work/cache"
  -o "APT::Get::List-Cleanup=false"
)
# Downloads as root drop to the sandbox user, which cannot write into this private folder.
if [ "$(id -u)" -eq 0 ]; then
  apt_opts+=(-o "APT::Sandbox::User=root")
fi

echo "setup: fetching the Lua 5.1.5 source package"
# A source without a deb-src index only warns; what matters is whether lua5.1 can be fetched.
apt-get "${apt_opts[@]}" -qq update >"$work/update.log" 2>&1 || true
if ! (cd "$work/download" && apt-get "${apt_opts[@]}" -qq source --download-only lua5.1) >"$work/source.log" 2>&1; then
  cat "$work/update.log" "$work/source.log" | sed 's/^/setup:   /' >&2
  fail "apt-get source lua5.1 failed"
fi
if [ ! -f "$work/download/$tarball" ]; then
  fail "the source package did not contain $tarball"
fi

rm -rf "$third/lua-5.1.5.tmp"
mkdir -p "$third/lua-5.1.5.tmp"
tar -xzf "$work/download/$tarball" -C "$third/lua-5.1.5.tmp"
if [ ! -f "$third/lua-5.1.5.tmp/lua-5.1.5/src/lua.h" ]; then
  rm -rf "$third/lua-5.1.5.tmp"
  fail "$tarball does not hold lua-5.1.5/src"
fi
rm -rf "$dest"
mv "$third/lua-5.1.5.tmp/lua-5.1.5" "$dest"
rm -rf "$third/lua-5.1.5.tmp" "$work"
echo "setup: Lua 5.1.5 source unpacked in third_party/lua-5.1.5"
