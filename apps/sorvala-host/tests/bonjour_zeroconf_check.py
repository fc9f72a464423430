"""Checks sv-mdns-announce against python3-zeroconf and dig. Run only by
bonjour_netns_check.sh, inside a private network namespace."""
import os
import subprocess
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf

SERVICE_TYPE = "_tolen._udp.local."
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


class Tool:
    def __init__(self, path, name, port):
        self.proc = subprocess.Popen(
            [path, "--name", name, "--port", str(port), "--require-isolated"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def line(self, timeout=5.0):
        result = []
        reader = threading.Thread(target=lambda: result.append(self.proc.stdout.readline()))
        reader.start()
        reader.join(timeout)
        return result[0].strip() if result else ""

    def say(self, command, timeout=5.0):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        return self.line(timeout)

    def close(self):
        try:
            self.say("quit")
        except (BrokenPipeError, ValueError):
            pass
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


class Watch:
    """Records what a zeroconf browser sees of the service type."""

    def __init__(self):
        self.added = set()
        self.removed = set()
        self.cond = threading.Condition()

    def __call__(self, zeroconf, service_type, name, state_change):
        with self.cond:
            if state_change is ServiceStateChange.Added:
                self.added.add(name)
                self.removed.discard(name)
            elif state_change is ServiceStateChange.Removed:
                self.removed.add(name)
            self.cond.notify_all()

    def wait(self, predicate, timeout):
        with self.cond:
            return self.cond.wait_for(predicate, timeout)


def dig(server, name, rtype):
    out = subprocess.run(["dig", "-p", "5353", "@" + server, name, rtype, "+time=2", "+tries=2", "+norecurse"],
                         capture_output=True, text=True, timeout=15).stdout
    answer = []
    in_answer = False
    for line in out.splitlines():
        if line.startswith(";; ANSWER SECTION"):
            in_answer = True
        elif in_answer and (not line.strip() or line.startswith(";;")):
            in_answer = False
        elif in_answer:
            answer.append(line)
    return out, answer


def main():
    tool_path = sys.argv[1]
    tool = Tool(tool_path, "Test Box", 5960)
    first = tool.line()
    check(first == "announced Test Box._tolen._udp.local.", "the tool registered Test Box (" + first + ")")

    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    try:
        watch = Watch()
        browser = ServiceBrowser(zc, SERVICE_TYPE, handlers=[watch])
        full = "Test Box." + SERVICE_TYPE
        check(watch.wait(lambda: full in watch.added, 10), "zeroconf's browser finds " + full)

        info = zc.get_service_info(SERVICE_TYPE, full, timeout=5000)
        check(info is not None, "zeroconf resolves the service")
        if info is not None:
            check(info.port == 5960, "port 5960 (got %s)" % info.port)
            check(info.server == "test-box.local.", "host name test-box.local. (got %s)" % info.server)
            check(info.text == b"\x05p=win\x03v=2", "TXT p=win then v=2 (got %r)" % info.text)
            check("127.0.0.1" in info.parsed_addresses(), "address 127.0.0.1 (got %s)" % info.parsed_addresses())


        # A name already held by another responder: ours probes, hears it and renames.
        other = ServiceInfo(SERVICE_TYPE, "Taken Box." + SERVICE_TYPE, port=7000, server="zc-host.local.",
                            addresses=[bytes([127, 0, 0, 1])], properties={"x": "1"})
        zc.register_service(other)
        reply = tool.say("announce Taken Box")
        check(reply == "announced Taken Box._tolen._udp.local.", "the tool asked for Taken Box (" + reply + ")")
        renamed = "Taken Box (2)." + SERVICE_TYPE
        check(watch.wait(lambda: renamed in watch.added, 10), "the clash is resolved as " + renamed)
        status = tool.say("status")
        check(status.startswith("status Taken Box (2)|taken-box.local.|"), "the tool reports the rename (" + status + ")")
        renamed_info = zc.get_service_info(SERVICE_TYPE, renamed, timeout=5000)
        check(renamed_info is not None and renamed_info.port == 5960, "the renamed service resolves to port 5960")
        check(watch.wait(lambda: full in watch.removed, 5), "the earlier registration was withdrawn first")
        zc.unregister_service(other)

        # Withdrawal: the browser must report the goodbye.
        check(tool.say("withdraw") == "withdrawn", "the tool withdrew")
        check(watch.wait(lambda: renamed in watch.removed, 6), "zeroconf sees the goodbye for " + renamed)
        browser.cancel()
    finally:
        zc.close()

    # dig as a plain DNS client (legacy unicast: its own port, the query id echoed). dig
    # connects its socket to the server, so it is pointed at the responder's own address;
    # a reply to a query sent to the group would come from 127.0.0.1 and never reach it.
    reply = tool.say("announce Test Box")
    check(reply == "announced Test Box._tolen._udp.local.", "announced again for dig")

    # From the second namespace, beyond a router: claims of the name and a legacy query,
    # sent straight to the responder. They change nothing and get no answer; from the link
    # the service still resolves. (Only the tool holds port 5353 here now: the kernel hands
    # a unicast datagram to one of the sockets sharing the port.)
    full = "Test Box." + SERVICE_TYPE
    peer = subprocess.run(["nsenter", "--net=" + os.environ["SV_PEER_NETNS"], "/usr/bin/python3",
                           os.path.join(HERE, "bonjour_offlink_peer.py"), "Test Box", "test-box.local."],
                          capture_output=True, text=True, timeout=60)
    sys.stdout.write(peer.stdout)
    sys.stdout.write(peer.stderr)
    check(peer.returncode == 0, "the checks from the second namespace passed")
    status = tool.say("status")
    check(status.startswith("status Test Box|test-box.local.|"), "the name is kept (" + status + ")")
    zc = Zeroconf(interfaces=["127.0.0.1"], ip_version=IPVersion.V4Only)
    try:
        kept = zc.get_service_info(SERVICE_TYPE, full, timeout=5000)
        check(kept is not None and kept.port == 5960 and kept.server == "test-box.local.",
              "zeroconf here still resolves " + full)
    finally:
        zc.close()

    deadline = time.time() + 5
    srv = []
    while time.time() < deadline and not srv:
        time.sleep(0.3)
        out, srv = dig("127.0.0.1", "Test\\032Box._tolen._udp.local.", "SRV")
    check(any("0 0 5960 test-box.local." in l for l in srv), "dig SRV: %s" % srv)
    check(all(int(l.split()[1]) <= 10 for l in srv), "dig SRV TTLs at most 10 s")
    out, txt = dig("127.0.0.1", "Test\\032Box._tolen._udp.local.", "TXT")
    check(any('"p=win" "v=2"' in l for l in txt), "dig TXT: %s" % txt)
    out, ptr = dig("127.0.0.1", SERVICE_TYPE, "PTR")
    check(any("Test\\032Box._tolen._udp.local." in l for l in ptr), "dig PTR: %s" % ptr)
    out, a = dig("127.0.0.1", "test-box.local.", "A")
    check(any(l.split()[-1] == "127.0.0.1" for l in a), "dig A: %s" % a)
    out, aaaa = dig("::1", "test-box.local.", "AAAA")
    check(any(l.split()[-1] == "::1" for l in aaaa), "dig AAAA over IPv6: %s" % aaaa)
    check(tool.say("withdraw") == "withdrawn", "withdrawn again")
    out, gone = dig("127.0.0.1", "test-box.local.", "A")
    check(not gone, "nothing answered after withdrawal: %s" % gone)
    tool.close()
    check(tool.proc.returncode == 0, "the tool ended cleanly")

    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
