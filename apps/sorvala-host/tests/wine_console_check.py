"""The Windows program started from Wine's command prompt. Run by scripts/test-windows with its
Wine prefix (WINEPREFIX); `wine cmd` runs interactively on a pseudo-terminal, so that it has a
real console, and the program is typed at its prompt as a user would type it:

- an option error, --help and --print-menu print their texts into the prompt's console;
- a host started at the prompt gives the prompt back at once (cmd does not wait for a
  windowed program), and one started with `start /wait /b` keeps it until the host ends,
  reading the commands typed meanwhile itself (the README says so).

Wine hands a windowed program started from a console the console's handles, so the texts arrive
there with or without the program attaching to its parent's console: what only Windows shows
is that they arrive only with it. Wine's C runtime shows the program's non-ASCII bytes on its
console as U+FFFD (a string written with WriteFile directly shows right), so only ASCII texts
are compared.

    wine_console_check.py PATH-TO-sorvala-host.exe"""
import fcntl
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time

failures = []
USAGE = ("usage: SorvalaHost [--background] [--synthetic] [--port N] [--name NAME] [--data-dir DIR] "
         "[--downloads DIR] [--lang en|it] [--auto-approve] [--audio] [--no-announce] [--console] "
         "[--seconds N] [--print-menu]")
PROMPT = re.compile(r"^[A-Z]:\\[^\n>]*>", re.M)


def check(ok, what, shown=""):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
        if shown:
            print(shown, flush=True)


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def screen_text(raw):
    """What the terminal shows, as lines: the console's cursor moves and colours taken out
    (a move to the right is the blanks it passes over)."""
    text = raw.decode("utf-8", "replace")
    text = re.sub(r"\x1b\][^\x07]*\x07", "", text)
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), text)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)
    return text.replace("\r", "")


class Prompt:
    """`wine cmd` on a pseudo-terminal wide enough that no line of ours wraps."""

    def __init__(self, cwd):
        self.master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 400, 0, 0))
        env = dict(os.environ, LC_ALL="C.UTF-8", SORVALA_LANG="")
        self.cmd = subprocess.Popen(["/usr/bin/wine", "cmd"], stdin=slave, stdout=slave, stderr=slave, cwd=cwd,
                                    env=env, start_new_session=True)
        os.close(slave)
        self.raw = b""
        self.prompts_seen = 0
        ok = self.wait(lambda t: PROMPT.search(t), 120)
        check(ok, "Wine's cmd shows its prompt", self.text())

    def text(self, since=0):
        return screen_text(self.raw[since:])

    def read_for(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    chunk = os.read(self.master, 65536)
                except OSError:
                    return
                if not chunk:
                    return
                self.raw += chunk

    def wait(self, predicate, seconds, since=0):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if predicate(self.text(since)):
                return True
            self.read_for(0.1)
        return bool(predicate(self.text(since)))

    def type(self, line):
        """Types the line; the position in the output from which its answer comes."""
        at = len(self.raw)
        os.write(self.master, (line + "\r").encode())
        return at

    def close(self):
        try:
            os.write(self.master, b"exit\r")
            self.cmd.wait(timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            self.cmd.kill()
            self.cmd.wait()
        os.close(self.master)


def prompt_after(text, needle):
    """Whether a prompt comes back after the line holding `needle` (not only before it)."""
    at = text.find(needle)
    return at >= 0 and PROMPT.search(text, at) is not None


def main():
    exe = windows_path(os.path.abspath(sys.argv[1]))
    work = tempfile.mkdtemp(prefix="sv-wine-console-")
    prompt = Prompt(work)
    try:
        # The texts of a start that ends at once reach the prompt's console.
        at = prompt.type(f"{exe} --bogus")
        ok = prompt.wait(lambda t: "SorvalaHost: unknown option --bogus" in t and USAGE in t, 60, at)
        check(ok, "an option error and the usage line arrive", prompt.text(at))

        at = prompt.type(f"{exe} --help")
        ok = prompt.wait(lambda t: "SorvalaHost: help\n" + USAGE in t, 60, at)
        check(ok, "--help's usage line arrives", prompt.text(at))

        data = windows_path(work + "/menu-data")
        at = prompt.type(f"{exe} --print-menu --lang en --data-dir {data}")
        ok = prompt.wait(lambda t: "[x] Allow Connections" in t and "Quit Sorvala" in t, 60, at)
        check(ok, "--print-menu's menu arrives", prompt.text(at))

        # With start /wait /b the prompt waits, and what is typed meanwhile is the host's.
        host = (f"{exe} --synthetic --console --no-announce --port 0 --seconds 6 --data-dir "
                f"{windows_path(work + '/host-data')}")
        at = prompt.type(f"start /wait /b {host}")
        ok = prompt.wait(lambda t: "Listening on UDP port" in t, 120, at)
        check(ok, "the host started with start /wait /b listens", prompt.text(at))
        typed = prompt.type("menu")
        ok = prompt.wait(lambda t: re.search(r"^\s*19\s+Quit Sorvala", t, re.M), 30, typed)
        check(ok, "a line typed while it runs reaches the host's console", prompt.text(at))
        ok = prompt.wait(lambda t: prompt_after(t, "No longer accepting connections"), 120, at)
        shown = prompt.text(at)
        # The typed line itself comes back without a prompt: the first one after it is cmd's
        # return.
        back = PROMPT.search(shown)
        check(ok and back is not None and back.start() > shown.find("No longer accepting connections"),
              "with start /wait /b the prompt comes back only once the host ends", shown)

        # Started plainly, the host runs while the prompt is back already. At a new prompt:
        # Wine's console keeps the read that an ended host left waiting, which takes the next
        # line typed (Windows cancels it with the process).
        prompt.close()
        prompt = Prompt(work)
        at = prompt.type(host)
        ok = prompt.wait(lambda t: "No longer accepting connections" in t, 120, at)
        check(ok, "the host started at the prompt runs and ends", prompt.text(at))
        shown = prompt.text(at)
        listening = shown.find("Listening on UDP port")
        back = [m.start() for m in PROMPT.finditer(shown)]
        check(listening >= 0 and any(p < listening for p in back),
              "without start /wait the prompt is back before the host listens", shown)
    finally:
        prompt.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"wine_console_check: {len(failures)} failure(s)", flush=True)
        return 1
    print("wine_console_check: all passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
