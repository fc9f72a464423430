# A private apt configuration for Debian packages and sources that this machine's own apt
# sources do not carry (another release, or deb-src entries), leaving the machine's
# configuration untouched. Sourced by scripts/setup and scripts/setup-windows.
#
#   sv_private_apt DIR LINE...   writes DIR/etc/sources.list from the lines, in which
#                                "MIRROR" stands for this machine's Debian mirror, and
#                                fills the array sv_apt_opts for apt-get and apt-cache.

# The mirror is whatever this machine's own apt sources use for Debian's main archive.
sv_debian_mirror() {
  local f uri suites mirror=""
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
