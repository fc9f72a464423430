#!/usr/bin/env bash
# Resolves the host's announcement with clients we did not write, python3-zeroconf and dig,
# inside a network namespace made here: nothing sent can reach a real network.
# Exit 77 (skipped) only where network namespaces are refused.
set -euo pipefail
tool=${1:?usage: bonjour_netns_check.sh PATH-TO-sv-mdns-announce}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${SV_BONJOUR_IN_NETNS:-}" != 1 ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: network namespaces are refused here (unshare -n failed)"
    exit 77
  fi
  outer=$(readlink /proc/self/ns/net)
  exec unshare -n env SV_BONJOUR_IN_NETNS=1 SV_OUTER_NETNS="$outer" bash "${BASH_SOURCE[0]}" "$tool"
fi

# Inside the new namespace: only loopback, with IPv4 multicast routed over it.
if [ "$(readlink /proc/self/ns/net)" = "${SV_OUTER_NETNS:-}" ]; then
  echo "FAIL: still in the caller's network namespace" >&2
  exit 1
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo
# Debian's python3 carries python3-zeroconf; a python on PATH from elsewhere may not.
exec /usr/bin/python3 "$here/bonjour_zeroconf_check.py" "$tool"
