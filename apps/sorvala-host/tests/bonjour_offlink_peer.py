"""The other end of the veth link in bonjour_netns_check.sh, run inside the second network
namespace: it holds 192.168.77.2 on the link and 10.99.0.2 behind it, which the host's
namespace routes through 192.168.77.2 as if a router stood there.

From the off-link address it sends what a host beyond a router could: responses claiming
the announced name and host name, sent straight to the responder, and a legacy query. The
responder must believe none of it and answer nothing to that address. From the link the
same legacy query is answered, and python3-zeroconf resolves the service, so the path
itself works. Prints one line per check; exit status 1 when one failed."""
import socket
import struct
import sys
import time

from zeroconf import IPVersion, Zeroconf

RESPONDER = "192.168.77.1"
ON_LINK = "192.168.77.2"
OFF_LINK = "10.99.0.2"
SERVICE_TYPE = "_tolen._udp.local."
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def record(owner, rtype, ttl, data):
    # Class IN with the cache-flush bit: a unique record, as a rival responder sends it.
    return name(owner) + struct.pack(">HHIH", rtype, 0x8001, ttl, len(data)) + data


def claim(instance, host):
    """A response saying that `instance` runs elsewhere and `host` has another address."""
    srv = record(instance + "." + SERVICE_TYPE, 33, 120, struct.pack(">HHH", 0, 0, 7000) + name("evil.local."))
    a = record(host, 1, 120, socket.inet_aton(OFF_LINK))
    return struct.pack(">HHHHHH", 0, 0x8400, 0, 2, 0, 0) + srv + a


def legacy_query(qname, qtype, qid):
    return struct.pack(">HHHHHH", qid, 0, 1, 0, 0, 0) + name(qname) + struct.pack(">HH", qtype, 1)


def ask(source, qname, qtype, qid, wait):
    """A legacy query from `source`; the answer with our id, or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind((source, 0))
        s.settimeout(0.3)
        end = time.time() + wait
        while time.time() < end:
            s.sendto(legacy_query(qname, qtype, qid), (RESPONDER, 5353))
            try:
                while True:
                    data, _ = s.recvfrom(9000)
                    if len(data) >= 12 and struct.unpack(">H", data[:2])[0] == qid:
                        return data
            except socket.timeout:
                pass
        return None
    finally:
        s.close()


def main():
    instance, host = sys.argv[1], sys.argv[2]
    full = instance + "." + SERVICE_TYPE

    # The path works from the link: a legacy query there is answered.
    check(ask(ON_LINK, full, 33, 0x0A01, 5.0) is not None, "a legacy query from the link is answered")

    # A legacy query from beyond the router gets nothing back, although the reply would
    # reach us.
    check(ask(OFF_LINK, full, 33, 0x0A02, 2.0) is None, "nothing is answered to the off-link source")

    # Claims sent straight to the responder from beyond the router.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((OFF_LINK, 5353))
    packet = claim(instance, host)
    for _ in range(20):
        s.sendto(packet, (RESPONDER, 5353))
        time.sleep(0.02)
    s.close()

    # The name was kept: zeroconf on the link still resolves it, to the host's port.
    zc = Zeroconf(interfaces=[ON_LINK], ip_version=IPVersion.V4Only)
    try:
        info = zc.get_service_info(SERVICE_TYPE, full, timeout=5000)
        check(info is not None and info.port == 5960 and info.server == host,
              "zeroconf on the link resolves %s to %s:5960 (got %s)" %
              (full, host, None if info is None else (info.server, info.port)))
        check(info is not None and "192.168.77.1" in info.parsed_addresses(),
              "with the link's address (got %s)" % (None if info is None else info.parsed_addresses()))
        check(info is not None and info.text == b"\x05p=win\x03v=2",
              "and TXT p=win then v=2 (got %r)" % (None if info is None else info.text))
    finally:
        zc.close()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
