"""The Windows program's announcement under Wine, checked with clients we did not write. Run
by scripts/test-windows through bonjour_netns_check.sh --run, inside the network namespaces that
script makes, with a Wine prefix of its own (WINEPREFIX) whose wineserver therefore starts in
the namespace too: Wine makes its sockets in the wineserver.

The program runs without --no-announce on port 5960 as "Test Box"; from the second namespace
python3-zeroconf resolves its name, port, host name, address and TXT on the link, a legacy
query from the link is answered, and from beyond the router a legacy query gets no answer and
claims of the name change nothing (bonjour_offlink_peer.py). Then the console's Quit ends the
program with code 0.

    wine_announce_check.py PATH-TO-sorvala-host.exe"""
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def main():
    exe = sys.argv[1]
    work = tempfile.mkdtemp(prefix="sv-wine-announce-")
    env = dict(os.environ, LC_ALL="C.UTF-8", SORVALA_LANG="")
    host = subprocess.Popen(
        ["/usr/bin/wine", exe, "--synthetic", "--console", "--port", "5960", "--name", "Test Box",
         "--data-dir", windows_path(work + "/data"), "--downloads", windows_path(work + "/downloads")],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    lines = queue.Queue()
    output = []

    def read():
        for raw in host.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            output.append(line)
            lines.put(line)

    threading.Thread(target=read, daemon=True).start()

    def wait_line(text, timeout):
        end = time.time() + timeout
        while time.time() < end:
            try:
                if text in lines.get(timeout=max(0.05, end - time.time())):
                    return True
            except queue.Empty:
                pass
        return False

    try:
        # Wine's first start in a fresh namespace is slow on a loaded machine.
        check(wait_line("Listening on UDP port 5960", 120), "the program listens on port 5960")
        check(wait_line("Announced as Test Box._tolen._udp.local. (TXT p=win v=2)", 30),
              "the program announced Test Box")
        if not failures:
            peer = subprocess.run(["nsenter", "--net=" + os.environ["SV_PEER_NETNS"], "/usr/bin/python3",
                                   os.path.join(HERE, "bonjour_offlink_peer.py"), "Test Box", "test-box.local."],
                                  capture_output=True, text=True, timeout=120)
            sys.stdout.write(peer.stdout)
            sys.stdout.write(peer.stderr)
            check(peer.returncode == 0, "the checks from the second namespace passed")
        host.stdin.write(b"19\n")
        host.stdin.flush()
        try:
            code = host.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, "Quit ends the program with code 0 (got %s)" % code)
    finally:
        if host.poll() is None:
            host.kill()
            host.wait()
        if failures:
            print("the program's output:\n" + "\n".join(output))
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
