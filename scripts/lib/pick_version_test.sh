#!/usr/bin/env bash
# Which versions scripts/setup and scripts/setup-windows take when the mirror has moved on:
# a local file: repository, made here with dpkg-scansources and dpkg-scanpackages, offers
# versions around the pins the scripts name, and the scripts' own choice is checked against
# it. setup-windows runs with --resolve-only over a cache of its own, so nothing is built and
# the machine's cache is untouched.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
arch=$(dpkg --print-architecture)

# The pins, as the scripts state them, and the recipes' revisions.
declare -A pin=() release=() package=() revision=()
while IFS='|' read -r name pkg version rel rev; do
  name=${name#*\"}
  pin[$name]=$version release[$name]=$rel package[$name]=$pkg revision[$name]=${rev%%\"*}
done < <(grep -E '^  "[a-z-]+\|' "$root/scripts/setup-windows")
kvz_pin=$(sed -n 's/^kvz_pin=//p' "$root/scripts/setup")
for n in ffmpeg kvazaar nvenc-headers zlib; do
  [ -n "${pin[$n]:-}" ] || fail "scripts/setup-windows names no pin for $n"
done
[ -n "$kvz_pin" ] || fail "scripts/setup names no Kvazaar pin"
[ "$failures" -eq 0 ] || exit 1

# Versions around a pin: one older and one newer of its release line, and the next line.
older() { printf '%s~nc1' "$1"; }
newer() { printf '%s+nc1' "$1"; }
next_line() { # 7:7.1.5-0+deb13u1 -> 7:7.2.0-1
  local v=$1 epoch=""
  case $v in *:*) epoch=${v%%:*}: ; v=${v#*:} ;; esac
  IFS=. read -r major minor _ <<<"${v%-*}"
  printf '%s%s.%s.0-1' "$epoch" "$major" "$((${minor%%[!0-9]*} + 1))"
}

# A repository: one .dsc per source version, one small .deb per binary version.
# offer SUITE source|binary PACKAGE VERSION...
repo=$tmp/repo
offer() {
  local suite=$1 kind=$2 pkg=$3 v
  shift 3
  for v in "$@"; do
    local pool=$repo/pool/$suite
    mkdir -p "$pool"
    if [ "$kind" = source ]; then
      cat > "$pool/${pkg}_${v#*:}.dsc" <<EOF
Format: 3.0 (quilt)
Source: $pkg
Binary: $pkg
Architecture: any
Version: $v
Maintainer: Nobody <nobody@localhost>
Files:
 d41d8cd98f00b204e9800998ecf8427e 0 ${pkg}_${v#*:}.orig.tar.xz
EOF
    else
      local d=$tmp/deb/$pkg-$v
      mkdir -p "$d/DEBIAN"
      printf 'Package: %s\nVersion: %s\nArchitecture: %s\nMaintainer: Nobody <nobody@localhost>\nDescription: test\n' \
        "$pkg" "$v" "$arch" > "$d/DEBIAN/control"
      dpkg-deb -Zgzip --build "$d" "$pool/${pkg}_${v#*:}_$arch.deb" >/dev/null
    fi
  done
}
index() {
  local suite
  rm -rf "$repo/dists"
  for suite in $(printf '%s\n' bookworm trixie "${release[@]}" | grep -vx local | sort -u); do
    mkdir -p "$repo/dists/$suite/main/source" "$repo/dists/$suite/main/binary-$arch" "$repo/pool/$suite"
    (cd "$repo" && dpkg-scansources "pool/$suite" /dev/null > "dists/$suite/main/source/Sources" 2>/dev/null &&
      dpkg-scanpackages -m "pool/$suite" /dev/null > "dists/$suite/main/binary-$arch/Packages" 2>/dev/null)
  done
}
reset_repo() { rm -rf "$repo" "$tmp/deb"; }

# --- sv_pick_version over one suite, case by case ---------------------------------------
# name | kind | pin | versions offered in trixie | versions offered in bookworm | expected | notice?
p=${pin[ffmpeg]}
cases=(
  "pin offered|source|$p|$(older "$p") $p $(newer "$p")||$p|no"
  "pin gone, newer revision|source|$p|$(older "$p") $(newer "$p") $(next_line "$p")||$(newer "$p")|yes"
  "pin gone, only older in line|source|$p|$(older "$p") $(next_line "$p")||$(older "$p")|yes"
  "line gone|source|$p|$(next_line "$p")||FAIL|yes"
  "only another suite has the pin|source|$p|$(newer "$p")|$p|$(newer "$p")|yes"
  "binary pin offered|binary|$kvz_pin|$kvz_pin $(newer "$kvz_pin")||$kvz_pin|no"
  "binary pin gone|binary|$kvz_pin|$(older "$kvz_pin") $(newer "$kvz_pin")||$(newer "$kvz_pin")|yes"
  "binary of the source's version only|binary|$kvz_pin|||FAIL|yes"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what kind want_pin in_trixie in_bookworm expected notice <<<"$c"
  reset_repo
  pkg=sample
  # shellcheck disable=SC2086
  offer trixie "$kind" "$pkg" $in_trixie
  # shellcheck disable=SC2086
  [ -n "$in_bookworm" ] && offer bookworm "$kind" "$pkg" $in_bookworm
  # The other kind of the same package, at the pin, must not count.
  other=source; [ "$kind" = source ] && other=binary
  offer trixie "$other" "$pkg" "$want_pin"
  index
  out=$(
    export SV_DEBIAN_MIRROR=file:$repo
    # shellcheck source=private-apt.sh
    . "$root/scripts/lib/private-apt.sh"
    d=$tmp/apt-$RANDOM
    sv_private_apt "$d" "deb MIRROR bookworm main" "deb MIRROR trixie main" \
      "deb-src MIRROR bookworm main" "deb-src MIRROR trixie main" || exit 3
    apt-get "${sv_apt_opts[@]}" -q update >/dev/null 2>&1 || exit 3
    v=$(sv_pick_version check "$kind" "$pkg" "$want_pin" trixie 2>"$d.err") || v=FAIL
    printf '%s\n' "$v"
    cat "$d.err"
  )
  got=$(head -n 1 <<<"$out")
  said=$(tail -n +2 <<<"$out")
  [ "$got" = "$expected" ] || fail "$what: took '$got', expected '$expected'"
  if [ "$notice" = yes ]; then
    [ "$(wc -l <<<"$said")" -eq 1 ] && grep -q "^check: $pkg: trixie has" <<<"$said" ||
      fail "$what: expected one line saying what was taken, got '$said'"
    [ "$expected" = FAIL ] || grep -qF "taking $expected" <<<"$said" || fail "$what: the line does not name $expected: '$said'"
  else
    [ -z "$said" ] || fail "$what: said '$said' for the pinned version"
  fi
done

# --- setup-windows: the cache's stamps and the versions it would build ------------------
cache_home=$tmp/cache
resolve() {
  XDG_CACHE_HOME=$cache_home SV_DEBIAN_MIRROR=${1:-file:$repo} "$root/scripts/setup-windows" --resolve-only 2>&1
}
gtest_version=$(dpkg-query -W -f='${Version}' googletest)
stamps() { ls -d "$cache_home"/sorvala/windows-*/stamps 2>/dev/null | head -n 1; }
mkdir -p "$cache_home"
XDG_CACHE_HOME=$cache_home SV_DEBIAN_MIRROR=file:/nonexistent "$root/scripts/setup-windows" --resolve-only >/dev/null 2>&1
stamp_dir=$(stamps)
[ -n "$stamp_dir" ] || { fail "setup-windows made no cache under XDG_CACHE_HOME"; exit 1; }
# Stamps as the cache built before this change holds them: empty, named after each pin.
rm -f "$stamp_dir"/*
for n in "${!pin[@]}"; do
  v=${pin[$n]}
  [ "$v" = installed ] && v=$gtest_version
  : > "$stamp_dir/$n=${v//[:\/]/_}.r${revision[$n]}"
done
# Every library built for its pin: nothing to do, and no mirror is asked.
out=$(resolve file:/nonexistent) || fail "a full cache: setup-windows failed: $out"
[ "$out" = "setup-windows: nothing to build" ] || fail "a full cache of the pins: '$out'"

# FFmpeg's pin gone from the mirror, Kvazaar's offered beside a newer revision, the NVENC
# headers' package moved on: those three unbuilt.
rm -f "$stamp_dir"/ffmpeg=* "$stamp_dir"/kvazaar=* "$stamp_dir"/nvenc-headers=*
reset_repo
offer "${release[ffmpeg]}" source "${package[ffmpeg]}" "$(older "${pin[ffmpeg]}")" "$(newer "${pin[ffmpeg]}")" "$(next_line "${pin[ffmpeg]}")"
offer "${release[kvazaar]}" source "${package[kvazaar]}" "${pin[kvazaar]}" "$(newer "${pin[kvazaar]}")"
offer "${release[nvenc-headers]}" binary "${package[nvenc-headers]}" "$(newer "${pin[nvenc-headers]}")"
index
out=$(resolve) || fail "setup-windows failed: $out"
for want in "would build ffmpeg $(newer "${pin[ffmpeg]}")" "would build kvazaar ${pin[kvazaar]}" \
    "would build nvenc-headers $(newer "${pin[nvenc-headers]}")" \
    "${package[ffmpeg]}: ${release[ffmpeg]} has no ${pin[ffmpeg]}; taking $(newer "${pin[ffmpeg]}")"; do
  grep -qF "$want" <<<"$out" || fail "expected '$want' in: $out"
done
[ "$(grep -c 'has no' <<<"$out")" -eq 2 ] || fail "expected a line for each of the two fallbacks: $out"
[ "$(grep -c 'would build' <<<"$out")" -eq 3 ] || fail "expected three libraries to build: $out"

# A library built at the version taken in its pin's place is found by that pin.
v=$(newer "${pin[ffmpeg]}")
printf 'version %s\npinned %s\n' "$v" "${pin[ffmpeg]}" > "$stamp_dir/ffmpeg=${v//[:\/]/_}.r${revision[ffmpeg]}"
out=$(resolve) || fail "setup-windows failed: $out"
grep -q 'would build ffmpeg' <<<"$out" && fail "ffmpeg built for its pin at $v is built again: $out"
# One built for another pin at the very version now taken is not built again: its stamp
# learns this pin.
f=$stamp_dir/ffmpeg=${v//[:\/]/_}.r${revision[ffmpeg]}
printf 'version %s\npinned %s\n' "$v" "$(older "${pin[ffmpeg]}")" > "$f"
out=$(resolve) || fail "setup-windows failed: $out"
grep -q 'would build ffmpeg' <<<"$out" && fail "ffmpeg built at $v for another pin is built again: $out"
grep -qxF "pinned ${pin[ffmpeg]}" "$f" || fail "the stamp of $v does not name the pin it now stands for: $(cat "$f")"
# One built at another version for another pin is built again.
mv "$f" "$stamp_dir/ffmpeg=$(older "${pin[ffmpeg]}" | tr ':/' '__').r${revision[ffmpeg]}"
printf 'version %s\npinned %s\n' "$(older "${pin[ffmpeg]}")" "$(older "${pin[ffmpeg]}")" > "$stamp_dir/ffmpeg=$(older "${pin[ffmpeg]}" | tr ':/' '__').r${revision[ffmpeg]}"
out=$(resolve) || fail "setup-windows failed: $out"
grep -qF "would build ffmpeg $v" <<<"$out" || fail "a build for another pin counts for this one: $out"

# The pin's whole release line gone: setup-windows stops and says so.
rm -f "$stamp_dir"/ffmpeg=*
reset_repo
offer "${release[ffmpeg]}" source "${package[ffmpeg]}" "$(next_line "${pin[ffmpeg]}")"
offer "${release[kvazaar]}" source "${package[kvazaar]}" "${pin[kvazaar]}"
offer "${release[nvenc-headers]}" binary "${package[nvenc-headers]}" "${pin[nvenc-headers]}"
index
if out=$(resolve); then
  fail "setup-windows went on without any version of FFmpeg's line: $out"
else
  grep -q "${package[ffmpeg]}: ${release[ffmpeg]} has neither ${pin[ffmpeg]} nor another version" <<<"$out" ||
    fail "no line names the missing release line: $out"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "pick_version_test: all cases passed"
