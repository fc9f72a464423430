#!/usr/bin/env bash
# Resolves the host's announcement with clients we did not write, python3-zeroconf and dig,
# inside a network namespace made here, and attacks it from a second one joined by a veth
# pair, from an address beyond a router: nothing sent can reach a real network.
# Exit 77 (skipped) only where network namespaces are refused.
#
#   bonjour_netns_check.sh PATH-TO-sv-mdns-announce
#   bonjour_netns_check.sh --run COMMAND...     (another check inside the same namespaces; it
#                                                finds the second one in SV_PEER_NETNS)
set -euo pipefail
tool=${1:?usage: bonjour_netns_check.sh PATH-TO-sv-mdns-announce | --run COMMAND...}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${SV_BONJOUR_IN_NETNS:-}" != 1 ]; then
  if ! unshare -n true 2>/dev/null; then
    echo "SKIP: network namespaces are refused here (unshare -n failed)"
    exit 77
  fi
  outer=$(readlink /proc/self/ns/net)
  exec unshare -n env SV_BONJOUR_IN_NETNS=1 SV_OUTER_NETNS="$outer" bash "${BASH_SOURCE[0]}" "$@"
fi

# Inside the new namespace: only loopback, with IPv4 multicast routed over it.
if [ "$(readlink /proc/self/ns/net)" = "${SV_OUTER_NETNS:-}" ]; then
  echo "FAIL: still in the caller's network namespace" >&2
  exit 1
fi
ip link set lo up
ip link set lo multicast on
ip route add 224.0.0.0/4 dev lo

# A second namespace made here, joined to this one by a veth pair: svlink here holds
# 192.168.77.1/24, svpeer there 192.168.77.2/24 and, as if behind a router, 10.99.0.2,
# which this namespace routes through 192.168.77.2. Neither end reaches anything else.
unshare -n sleep 600 &
peer_pid=$!
trap 'kill "$peer_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ "$(readlink "/proc/$peer_pid/ns/net")" != "$(readlink /proc/self/ns/net)" ] && break
  sleep 0.05
done
if [ "$(readlink "/proc/$peer_pid/ns/net")" = "$(readlink /proc/self/ns/net)" ]; then
  echo "FAIL: the second namespace did not appear" >&2
  exit 1
fi
in_peer() { nsenter --net="/proc/$peer_pid/ns/net" "$@"; }
ip link add svlink type veth peer name svpeer
ip link set svpeer netns "$peer_pid"
ip addr add 192.168.77.1/24 dev svlink
ip link set svlink up
ip route add 10.99.0.0/24 via 192.168.77.2
in_peer ip link set lo up
in_peer ip addr add 10.99.0.2/32 dev lo
in_peer ip addr add 192.168.77.2/24 dev svpeer
in_peer ip link set svpeer up
in_peer ip route add default via 192.168.77.1
export SV_PEER_NETNS="/proc/$peer_pid/ns/net"
if [ "$tool" = --run ]; then
  shift
  "$@"
else
  # Debian's python3 carries python3-zeroconf; a python on PATH from elsewhere may not.
  /usr/bin/python3 "$here/bonjour_zeroconf_check.py" "$tool"
fi
