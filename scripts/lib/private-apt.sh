# A private apt configuration for Debian packages and sources that this machine's own apt
# sources do not carry (another release, or deb-src entries), leaving the machine's
# configuration untouched. Sourced by scripts/setup and scripts/setup-windows.
#
#   sv_private_apt DIR LINE...   writes DIR/etc/sources.list from the lines, in which
#                                "MIRROR" stands for this machine's Debian mirror, and
#                                fills the array sv_apt_opts for apt-get and apt-cache.
#   sv_pick_version WHO KIND PKG PIN SUITE
#                                the version of PKG to take from SUITE (KIND "source" or
#                                "binary"): PIN when the suite has it, else the newest of
#                                PIN's release line there, with a line on standard error
#                                saying so (WHO starts it); fails when the line is gone.
#
# SV_DEBIAN_MIRROR overrides the mirror; a file: mirror (a local repository, as the tests
# make) is read without signatures.

# The mirror is whatever this machine's own apt sources use for Debian's main archive.
sv_debian_mirror() {
  local f uri suites mirror=""
  if [ -n "${SV_DEBIAN_MIRROR:-}" ]; then
    printf '%s\n' "$SV_DEBIAN_MIRROR"
    return 0
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '/^URIs:/ {print $2; exit}' "$f")
    suites=$(awk '/^Suites:/ {$1=""; print; exit}' "$f")
    if [ -n "$uri" ] && ! grep -q -- '-security' <<<"$suites"; then mirror=$uri; break; fi
  done
  if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
    mirror=$(awk '$1=="deb" && $0 !~ /security/ {for(i=2;i<=NF;i++) if ($i ~ /^(https?|file):/) {print $i; exit}}' /etc/apt/sources.list)
  fi
  if [ -z "$mirror" ]; then
    echo "no Debian mirror found in this machine's apt sources" >&2
    return 1
  fi
  printf '%s\n' "$mirror"
}

sv_private_apt() {
  local dir=$1 mirror line
  shift
  mirror=$(sv_debian_mirror) || return 1
  # A local repository made on this machine has no Release file to sign.
  case $mirror in file:*) mirror="[trusted=yes] $mirror" ;; esac
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/etc"
  [ -f "$dir/status" ] || : > "$dir/status"
  : > "$dir/etc/sources.list"
  for line in "$@"; do
    printf '%s\n' "${line//MIRROR/$mirror}" >> "$dir/etc/sources.list"
  done
  sv_apt_opts=(
    -o "Dir::Etc::SourceList=$dir/etc/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$dir/lists"
    -o "Dir::Cache=$dir/cache"
    -o "Dir::State::Status=$dir/status"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
    -o "APT::Architecture=$(dpkg --print-architecture)"
  )
}

# The upstream release line of a Debian version: its epoch and the first two numbers of the
# upstream version ("7:7.1.5-0+deb13u1" -> "7:7.1", "2.3.2-1" -> "2.3"). Versions of one
# line are taken to build and link alike.
sv_release_line() {
  local v=$1 epoch="" upstream
  case $v in *:*) epoch=${v%%:*}: ; v=${v#*:} ;; esac
  upstream=${v%-*}
  [[ $upstream =~ ^[0-9]+(\.[0-9]+)? ]] || return 1
  printf '%s%s\n' "$epoch" "${BASH_REMATCH[0]}"
}

# The upstream version's leading numbers ("1:1.2.13.dfsg-1" -> "1.2.13"), as a library
# states its own version.
sv_upstream_number() {
  local v=${1#*:}
  v=${v%-*}
  [[ $v =~ ^[0-9]+(\.[0-9]+)* ]] || return 1
  printf '%s\n' "${BASH_REMATCH[0]}"
}

sv_pick_version() {
  local who=$1 kind=$2 pkg=$3 pin=$4 suite=$5 index line best="" v
  case $kind in
    source) index="Sources" ;;
    binary) index="$(dpkg --print-architecture) Packages" ;;
    *) echo "$who: $pkg: unknown kind $kind" >&2; return 1 ;;
  esac
  line=$(sv_release_line "$pin") || { echo "$who: $pkg: no release line in $pin" >&2; return 1; }
  # madison: "pkg | version | URI suite/component [arch] Packages|Sources"
  while IFS='|' read -r _ v where; do
    v=${v// /}
    [[ $where =~ [[:space:]]$suite/[^[:space:]]+[[:space:]]$index[[:space:]]*$ ]] || continue
    if [ "$v" = "$pin" ]; then
      printf '%s\n' "$pin"
      return 0
    fi
    [ "$(sv_release_line "$v" || true)" = "$line" ] || continue
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done < <(apt-cache "${sv_apt_opts[@]}" madison "$pkg" 2>/dev/null)
  if [ -z "$best" ]; then
    echo "$who: $pkg: $suite has neither $pin nor another version of its ${line#*:} line" >&2
    return 1
  fi
  echo "$who: $pkg: $suite has no $pin; taking $best, the newest of its ${line#*:} line" >&2
  printf '%s\n' "$best"
}
