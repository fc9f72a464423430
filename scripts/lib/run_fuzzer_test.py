#!/usr/bin/env python3
"""A fuzz run as scripts/test makes it leaves nothing behind: a small libFuzzer target whose
inputs soon reach new functions (which libFuzzer would name through a symbolizer process) runs
through scripts/lib/run-fuzzer.sh under this process as the subreaper, so that every process
the run started and that outlives it becomes this one's child. When the run has ended there
must be none, and its log must hold the end of the run and no symbolizer's failure.
Skipped (77) where clang cannot build a libFuzzer target."""
import ctypes
import os
import pathlib
import subprocess
import sys
import tempfile
import time

PR_SET_CHILD_SUBREAPER = 36
ROOT = pathlib.Path(__file__).resolve().parents[2]

TARGET = r"""
#include <cstddef>
#include <cstdint>
__attribute__((noinline)) int first(int x) { return x * 3; }
__attribute__((noinline)) int second(int x) { return x * 5; }
__attribute__((noinline)) int third(int x) { return x * 7; }
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* d, std::size_t n) {
    if (n > 2 && d[0] == 'x') {
        if (d[1] == 'y') return first(d[2]);
        if (d[1] == 'z') return third(d[2]);
        return second(d[1]);
    }
    return 0;
}
"""


def main():
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("cannot become a subreaper")
        return 77
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        (tmp / "target.cpp").write_text(TARGET)
        built = subprocess.run(["clang++", "-g", "-O1", "-fsanitize=fuzzer,address", str(tmp / "target.cpp"),
                                "-o", str(tmp / "target")], capture_output=True, text=True)
        if built.returncode != 0:
            print("no libFuzzer here:", built.stderr[-400:])
            return 77
        (tmp / "corpus").mkdir()
        log = tmp / "run.log"
        run = subprocess.Popen([str(ROOT / "scripts/lib/run-fuzzer.sh"), str(tmp / "target"), "3", str(log),
                                str(tmp / "corpus")])
        code = run.wait(timeout=120)
        # Whatever the run left behind is this process's child now; give it a moment to show.
        left = []
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            try:
                pid, _ = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                break
            if pid == 0:
                time.sleep(0.05)
                continue
            left.append(pid)
        text = log.read_text(errors="replace")
        failures = []
        if code != 0:
            failures.append(f"the fuzzer ended with {code}")
        if "Done " not in text:
            failures.append("the run did not reach its end")
        if left:
            failures.append(f"{len(left)} process(es) the run started outlived it")
        for bad in ("LLVM ERROR", "pure virtual method called", "terminate called"):
            if bad in text:
                failures.append(f"the log holds {bad!r}")
        for f in failures:
            print("FAIL:", f)
        if failures:
            print(text[-2000:])
            return 1
        print("the run ended alone and cleanly")
        return 0


if __name__ == "__main__":
    sys.exit(main())
