#!/usr/bin/env bash
# What scripts/lib/compiler-cache.sh does with each value of SV_NO_COMPILER_CACHE: the cache
# is used when the variable is unset, empty or 0, left out with 1, and any other value is an
# error that stops the script sourcing it (so that "yes", "off" or "true" never means the
# opposite of what was meant). A stand-in ccache on PATH makes the result independent of
# whether this machine has the real one.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$tmp/bin" "$tmp/home"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/ccache"
chmod +x "$tmp/bin/ccache"

# Sources the file the way scripts/run and scripts/test do (set -e, $root set) with the
# variable as given ("unset" leaves it out), and prints what it chose; the exit code is the
# sourcing script's.
probe() {
  local value=$1
  local -a set_it=()
  [ "$value" = unset ] || set_it=("SV_NO_COMPILER_CACHE=$value")
  env -u SV_NO_COMPILER_CACHE -u CCACHE_DIR -u CCACHE_MAXSIZE -u CCACHE_BASEDIR -u CCACHE_NOHASHDIR \
    -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER \
    HOME="$tmp/home" PATH="$tmp/bin:$PATH" "${set_it[@]}" \
    bash -c 'set -euo pipefail; root=$1; . "$root/scripts/lib/compiler-cache.sh"
             echo "launcher=${CMAKE_CXX_COMPILER_LAUNCHER:-} c=${CMAKE_C_COMPILER_LAUNCHER:-}"
             echo "dir=${CCACHE_DIR:-} max=${CCACHE_MAXSIZE:-} base=${CCACHE_BASEDIR:-}"' \
    probe "$root"
}

# value | expected exit code | expected launcher (empty: none)
while IFS='|' read -r value code launcher; do
  out=$(probe "$value" 2>"$tmp/err")
  rc=$?
  [ "$rc" -eq "$code" ] || fail "SV_NO_COMPILER_CACHE=$value: exit code $rc, expected $code ($(cat "$tmp/err"))"
  if [ "$code" -eq 0 ]; then
    got=$(sed -n 's/^launcher=\([^ ]*\) .*/\1/p' <<<"$out")
    [ "$got" = "$launcher" ] || fail "SV_NO_COMPILER_CACHE=$value: launcher '$got', expected '$launcher'"
    grep -q "c=$launcher\$" <<<"$out" || fail "SV_NO_COMPILER_CACHE=$value: the C launcher differs: $out"
    [ -s "$tmp/err" ] && fail "SV_NO_COMPILER_CACHE=$value: said something: $(cat "$tmp/err")"
  else
    grep -q "SV_NO_COMPILER_CACHE" "$tmp/err" || fail "SV_NO_COMPILER_CACHE=$value: the error does not name the variable: $(cat "$tmp/err")"
    [ -z "$out" ] || fail "SV_NO_COMPILER_CACHE=$value: the sourcing script went on: $out"
  fi
done <<'EOF'
unset|0|ccache
|0|ccache
0|0|ccache
1|0|
yes|2|
off|2|
true|2|
01|2|
 1|2|
EOF

# With the cache: where it lives and how large it may grow, unless the caller says otherwise.
out=$(probe unset 2>/dev/null)
grep -q "^dir=$tmp/home/.cache/sorvala/ccache max=10G base=$root\$" <<<"$out" ||
  fail "the cache's defaults: $out"
out=$(CCACHE_DIR=$tmp/elsewhere CCACHE_MAXSIZE=2G \
  bash -c 'set -euo pipefail; root=$1; PATH=$2:$PATH; unset SV_NO_COMPILER_CACHE
           . "$root/scripts/lib/compiler-cache.sh"; echo "dir=$CCACHE_DIR max=$CCACHE_MAXSIZE"' probe "$root" "$tmp/bin")
[ "$out" = "dir=$tmp/elsewhere max=2G" ] || fail "the caller's CCACHE_DIR and CCACHE_MAXSIZE: $out"

# Without ccache on PATH nothing is set and nothing fails.
out=$(env -u SV_NO_COMPILER_CACHE -u CMAKE_CXX_COMPILER_LAUNCHER PATH=/nonexistent /bin/bash -c \
  'set -euo pipefail; root=$1; . "$root/scripts/lib/compiler-cache.sh"; echo "launcher=${CMAKE_CXX_COMPILER_LAUNCHER:-}"' \
  probe "$root")
[ "$out" = "launcher=" ] || fail "without ccache: $out"

if [ "$failures" -ne 0 ]; then
  echo "compiler_cache_test: $failures failure(s)"
  exit 1
fi
echo "compiler_cache_test: all cases passed"
