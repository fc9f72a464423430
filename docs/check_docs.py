#!/usr/bin/env python3
"""Checks that the README and docs/ name only what exists.

  check_docs.py SOURCE_DIR BUILD_DIR PROGRAM

- every scripts/..., build/... and source path they name exists: a path under a preset's
  build folder (build/debug, build/release, build/windows, ...) is looked for in BUILD_DIR,
  whose layout is the same for every preset (".exe" dropped); other build/... paths are made
  by a script, which must name them;
- every relative link points at a file there, and an anchor at one of its headings;
- the README's usage block is the program's usage line, its options table names exactly
  the program's options, and the program's parser accepts each of them;
- every option they name anywhere is the program's, or one a script, benchmark or tool of
  this repository reads, or one of the few external tools' listed in EXTERNAL_OPTIONS;
- every environment variable they name is one the code or the scripts read;
- nothing links off the repository: no link and no bare address (a scheme and "://");
- every figure listed in LIMITS is the one the code holds, and every text listed in TEXTS
  the one the code says;
- every benchmark that bench/ cross-builds for Windows says so in docs/benchmarks.md, and
  none that it does not; every file in scripts/lib is named in docs/layout.md;
- what a start of the program shows: run once in console mode with the defaults and a fresh
  home folder, it must make every ~/... and $XDG_RUNTIME_DIR/... path they name (or report
  it as its downloads folder) and every file of docs/files.md's data-folder table; the other
  names of that section must be in the code; the console commands they name must be the
  console's, the menu numbers and labels they name the menu's, and a listening line they
  quote must end as the program's does.
Prints each fault and exits with 1 when there is one.
"""
import concurrent.futures
import fnmatch
import functools
import json
import os
import re
import subprocess
import sys
import tempfile

TOP_DIRS = ("scripts", "build", "docs", "crates", "apps", "platform", "tools", "bench", "fuzz", "cmake")
PATH_RE = re.compile(r"(?<![\w./~-])((?:%s)/[\w.<>…*/-]*[\w>*])" % "|".join(TOP_DIRS))
LINK_RE = re.compile(r"\]\(([^)\s]+)\)")
ENV_RE = re.compile(r"\b((?:SORVALA|SV|CCACHE|XDG)_[A-Z][A-Z0-9_]*|APPDATA|USERPROFILE|HOME|TMPDIR)\b")
OPTION_RE = re.compile(r"(?<![\w-])(--?[a-z][a-z-]*)")
LONG_OPTION_RE = re.compile(r"(?<![\w-])(--[a-z][a-z0-9_-]*[a-z0-9])")
ADDRESS_RE = re.compile(r"\b[a-z][a-z0-9+.-]*://")

# Options of tools outside this repository that the documents show in commands.
EXTERNAL_OPTIONS = {
    "--preset": "cmake and ctest",
    "--build": "cmake",
    "--benchmark_filter": "Google Benchmark",
}

# Figures the documents state, and where the code holds each: (document, the text around
# the figure with one group for it, source file, the text around the value with a group for
# its expression (several groups: their product), the unit of the document's figure, what the
# code adds to it). The expression may use names that the same file defines as numbers. When
# a document is rewritten, its texts here change with it.
GIB, MIB, SECONDS = 1 << 30, 1 << 20, 1_000_000_000
ENGINE = "crates/sv-transfer/include/sv-transfer/engine.hpp"
STORE = "crates/sv-host/include/sv-host/download_store.hpp"
LIMITS = [
    ("README.md", r"the UDP port, (\d+) by default", "apps/sorvala-host/src/cli.hpp",
     r"DEFAULT_PORT = ([^;]+);", 1, 0),
    ("README.md", r"one UDP port \((\d+), or `--port`\)", "apps/sorvala-host/src/cli.hpp",
     r"DEFAULT_PORT = ([^;]+);", 1, 0),
    ("README.md", r"multicast DNS on UDP port (\d+)", "apps/sorvala-host/src/bonjour/responder_core.hpp",
     r"MDNS_PORT = ([^;]+);", 1, 0),
    ("README.md", r"a file of at most (\d+) GiB", ENGINE, r"FILE_MAX = ([^;]+);", GIB, 0),
    ("README.md", r"at most (\d+) GiB together", ENGINE, r"INCOMING_TOTAL_MAX = ([^;]+);", GIB, 0),
    ("README.md", r"and at most (\d+) of them", ENGINE, r"INCOMING_OPEN_MAX = ([^;]+);", 1, 0),
    ("README.md", r"less than (\d+) MiB free", STORE, r"DOWNLOAD_RESERVE_BYTES = ([^;]+);", MIB, 0),
    ("README.md", r"nothing new for (\d+) s", ENGINE, r"RECEIVE_GIVE_UP = ([^;]+);", SECONDS, 0),
    ("README.md", r'up to "report (\d+)\.pdf"', STORE, r"DESTINATION_ATTEMPTS_MAX = ([^;]+);", 1, 0),
    ("README.md", r"`send <path>` sends a file of at most (\d+) GiB", ENGINE, r"FILE_MAX = ([^;]+);", GIB, 0),
    ("README.md", r"answers nothing for (\d+) s", ENGINE, r"SEND_GIVE_UP = ([^;]+);", SECONDS, 0),
    ("README.md", r"after about (\d+) s of waiting", "apps/sorvala-host/src/instance.hpp",
     r"int tries = (\d+),\s*std::chrono::milliseconds interval = std::chrono::milliseconds\((\d+)\)", 1000, 0),
    ("README.md", r"at most (\d+)×\d+ at \d+ fps", "crates/sv-capture/include/sv-capture/backend.hpp",
     r"SOFTWARE_ENCODER_LIMIT\{(\d+), \d+, \d+\}", 1, 0),
    ("README.md", r"at most \d+×(\d+) at \d+ fps", "crates/sv-capture/include/sv-capture/backend.hpp",
     r"SOFTWARE_ENCODER_LIMIT\{\d+, (\d+), \d+\}", 1, 0),
    ("README.md", r"at most \d+×\d+ at (\d+) fps", "crates/sv-capture/include/sv-capture/backend.hpp",
     r"SOFTWARE_ENCODER_LIMIT\{\d+, \d+, (\d+)\}", 1, 0),
    ("docs/clipboard.md", r"the client's \(at most (\d+) MiB\)", ENGINE, r"MEMORY_ITEM_MAX = ([^;]+);", MIB, 0),
    ("docs/files.md", r"is tried again after (\d+) s, then", "apps/sorvala-host/src/saver.hpp",
     r"RETRY_DELAYS\{\s*std::chrono::seconds\((\d+)\)", 1, 0),
    ("docs/files.md", r"and every (\d+) s until it lands", "apps/sorvala-host/src/saver.hpp",
     r"std::chrono::seconds\((\d+)\)\};", 1, 0),
    ("docs/files.md", r"past (\d+) MiB it becomes", "apps/sorvala-host/src/log.hpp",
     r"ROTATE_AT_BYTES = ([^;]+);", MIB, 1),
    ("docs/files.md", r"loses the lines past (\d+) waiting", "apps/sorvala-host/src/log.hpp",
     r"LOG_QUEUE_LIMITS\{(\d+), ", 1, 0),
    ("docs/files.md", r"cut to (\d+) characters", "crates/sv-transfer/include/sv-transfer/names.hpp",
     r"FILE_NAME_MAX_CHARS = ([^;]+);", 1, 0),
    ("docs/files.md", r"characters and (\d+) bytes", "crates/sv-transfer/include/sv-transfer/names.hpp",
     r"FILE_NAME_MAX_BYTES = ([^;]+);", 1, 0),
    ("docs/files.md", r"in blocks of (\d+) MiB", STORE, r"DOWNLOAD_WRITE_BLOCK = ([^;]+);", MIB, 0),
    ("docs/files.md", r"held with at most\s+(\d+) MiB", STORE, r"DOWNLOAD_HELD_BYTES_MAX = ([^;]+);", MIB, 0),
    ("docs/files.md", r"after (\d+) s another disk thread", STORE, r"DOWNLOAD_SLOW_AFTER\{([^}]+)\}", 1000, 0),
    ("docs/files.md", r"another disk thread \(up to (\d+)\)", STORE, r"DOWNLOAD_THREADS_MAX = ([^;]+);", 1, 0),
    ("docs/files.md", r"and\s+after (\d+) s that file fails", ENGINE, r"RECEIVE_GIVE_UP = ([^;]+);", SECONDS, 0),
    ("docs/files.md", r"does not come back for (\d+) s fails", ENGINE, r"RECEIVE_GIVE_UP = ([^;]+);", SECONDS, 0),
    ("README.md", r"at most (\d+) at once and one every", "crates/sv-host/include/sv-host/transfers.hpp",
     r"DECLINE_LINES_BURST = ([^;]+);", 1, 0),
    ("README.md", r"one every\s+(\d+) s after", "crates/sv-host/include/sv-host/transfers.hpp",
     r"DECLINE_LINE_EVERY = std::chrono::seconds\(([^)]+)\);", 1, 0),
    ("README.md", r"does not answer for (\d+) s", ENGINE, r"RECEIVE_GIVE_UP = ([^;]+);", SECONDS, 0),
    ("docs/files.md", r"a flush every (\d+) MiB", STORE, r"DOWNLOAD_FLUSH_EVERY = ([^;]+);", MIB, 0),
    ("docs/files.md", r"remembered for (\d+) s after", ENGINE, r"COMPLETED_KEPT_FOR = ([^;]+);", SECONDS, 0),
    ("docs/testing.md", r"grows to at most (\d+) GB", "scripts/lib/compiler-cache.sh",
     r"CCACHE_MAXSIZE:-(\d+)G\}", 1, 0),
]

WORKER = "crates/sv-capture/include/sv-capture/call_watch.hpp"
LIMITS += [
    ("docs/windows.md", r"has not returned within (\d+) s", WORKER, r"ENCODER_CALL_LIMIT\{(\d+)\}", 1000, 0),
    ("docs/windows.md", r"while (\d+) are stuck no new", WORKER, r"MAX_STUCK_WORKERS = ([^;]+);", 1, 0),
]

CLIPBOARD = "crates/sv-transfer/include/sv-transfer/clipboard_channel.hpp"
LIMITS += [
    ("docs/clipboard.md", r"resent every (\d+) ms", "crates/sv-host/include/sv-host/clipboard.hpp",
     r"CLIPBOARD_RESEND_SWEEP\{([^}]+)\}", 1_000_000, 0),
    ("docs/clipboard.md", r"a text is resent for at most (\d+) s", CLIPBOARD,
     r"CLIPBOARD_RESEND_LIFE_NS = ([^;]+);", SECONDS, 0),
    ("docs/clipboard.md", r"only the newest (\d+) texts", CLIPBOARD, r"CLIPBOARD_KEPT_OUTGOING = ([^;]+);", 1, 0),
    ("docs/clipboard.md", r"longer than ([\d,]+) bytes", CLIPBOARD, r"CLIPBOARD_MAX_ITEM_BYTES = ([^;]+);", 1, 0),
    ("docs/clipboard.md", r"cut to its first ([\d,]+) bytes", CLIPBOARD, r"CLIPBOARD_MAX_ITEM_BYTES = ([^;]+);", 1, 0),
    ("docs/clipboard.md", r"a text over (\d+) MiB as UTF-8", "apps/sorvala-host/src/clipboard/access.hpp",
     r"CLIPBOARD_TEXT_MAX_BYTES = ([^;]+);", MIB, 0),
    ("docs/clipboard.md", r"\(UTF-16\) is over (\d+) MiB", "apps/sorvala-host/src/clipboard/access.hpp",
     r"CLIPBOARD_TEXT_READ_MAX_BYTES = ([^;]+);", MIB, 0),
    ("docs/clipboard.md", r"an image over ([\d,]+) bytes as PNG", "apps/sorvala-host/src/clipboard/images.hpp",
     r"CLIPBOARD_PNG_MAX_BYTES = ([^;]+);", 1, 0),
    ("docs/clipboard.md", r"a bitmap over (\d+) MiB", "apps/sorvala-host/src/clipboard/images.hpp",
     r"CLIPBOARD_DIB_MAX_BYTES = ([^;]+);", MIB, 0),
    ("README.md", r"a line `(\d+) Remove`", "apps/sorvala-host/src/ui/menu.cpp", r"FIRST_DEVICE_ID = ([^;]+);", 1, 0),
    ("README.md", r"with that number \((\d+) for the first", "apps/sorvala-host/src/ui/menu.cpp",
     r"FIRST_DEVICE_ID = ([^;]+);", 1, 0),
]

# Texts the documents quote from the program: (document, the text around it with one group
# for it, source file, the text around the code's with one group). When a document is
# rewritten, its texts here change with it.
WASAPI = "crates/sv-winaudio/include/sv-winaudio/wasapi.hpp"
TEXTS = [
    ("README.md", r'"(Audio: )capturing', WASAPI, r'REPORT_PREFIX = "([^"]*)"'),
    ("README.md", r'"Audio: (capturing )\d', WASAPI, r'REPORT_STREAM = "([^"]*)"'),
    ("README.md", r'"Audio: (WASAPI loopback: )', WASAPI, r'ERROR_PREFIX = "([^"]*)"'),
    ("README.md", r'"Audio: WASAPI loopback: ([a-z ]+) \(', WASAPI, r'UNSUPPORTED_FORMAT_MESSAGE = "([^"]*)"'),
    ("README.md", r'unsupported mix format \((0x[0-9A-F]{8})\)', "platform/include/sv-platform/audio_endpoint.hpp",
     r'HR_AUDCLNT_UNSUPPORTED_FORMAT = static_cast<HResult>\((0x[0-9A-Fa-f]+)u?\)'),
    ("README.md", r'"… \d+ (lines not shown on the console \(log lines among them are in host\.log\))"',
     "apps/sorvala-host/src/standard_output.hpp", r'"\\u2026 \{\} ([^"]*)"'),
    ("README.md", r'"(UDP port) 5960 is taken; waiting', "apps/sorvala-host/src/instance.hpp",
     r'PORT_WAIT_LINE = "(UDP port) \{\} is taken; waiting up to \{\} s for it to come free"'),
    ("README.md", r'"UDP port 5960 (is reserved by Windows or not allowed)"', "crates/sv-host/src/handle.cpp",
     r'"UDP port \{\} (is reserved by Windows or not allowed)"'),
    ("README.md", r'"… (look for it in the terminal that started it\.)"',
     "apps/sorvala-host/src/strings.cpp", r'"Sorvala Host is already running: (look for it in the terminal[^"]*)"'),
    ("docs/files.md", r'"(The paired devices are not saved yet: )…; trying again"', "apps/sorvala-host/src/strings.cpp",
     r'"(The paired devices are not saved yet: )\{\}; trying again"'),
    ("docs/files.md", r'"(The settings are not saved yet: )…"', "apps/sorvala-host/src/strings.cpp",
     r'"(The settings are not saved yet: )\{\}; trying again"'),
    ("docs/files.md", r'"(The paired devices are saved now)"', "apps/sorvala-host/src/app.hpp",
     r'STORE_SAVED_LINE = "([^"]*)"'),
]

# What ended the host, as docs/files.md quotes the log's line, and where each is named.
for _said, _code in [("Ctrl-C", "platform/win32/end_requests.cpp"), ("Ctrl-C \\(SIGINT\\)", "platform/sim/end_requests.cpp"),
                     ("SIGTERM", "platform/sim/end_requests.cpp"),
                     ("the terminal was closed \\(SIGHUP\\)", "platform/sim/end_requests.cpp")]:
    TEXTS.append(("docs/files.md", r'"Ended: (%s)"' % _said, _code, r'return "(%s)";' % _said))

# The menu numbers the documents give, by the label the console's menu listing shows for it.
MENU_NUMBERS = [
    (r"`(\d+)` quits", "Quit"),
    (r"Allow Connections is off \(`(\d+)`", "Allow Connections"),
]
MENU_LABEL_RE = re.compile(r"the menu's ((?:[A-Z][\w-]*)(?: (?:at|to|[A-Z][\w-]*))*)")

faults = []


def fault(where, text):
    faults.append(f"{where}: {text}")


def documents(source):
    docs = [os.path.join(source, "README.md")]
    docs_dir = os.path.join(source, "docs")
    docs += sorted(os.path.join(docs_dir, f) for f in os.listdir(docs_dir) if f.endswith(".md"))
    return docs


def preset_dirs(source):
    with open(os.path.join(source, "CMakePresets.json"), encoding="utf-8") as f:
        presets = json.load(f)["configurePresets"]
    dirs = set()
    for p in presets:
        if p.get("hidden"):
            continue
        d = p.get("binaryDir", "${sourceDir}/build/${presetName}")
        d = d.replace("${sourceDir}/", "").replace("${presetName}", p["name"])
        dirs.add(d)
    return dirs


def exists_glob(root, rel):
    """rel may hold <placeholder> parts, each standing for one name."""
    pattern = re.sub(r"<[^>]*>", "*", rel).replace("…", "*")
    if "*" not in pattern:
        return os.path.lexists(os.path.join(root, pattern))
    parts = pattern.split("/")
    here = [root]
    for part in parts:
        nxt = []
        for h in here:
            if not os.path.isdir(h):
                continue
            nxt += [os.path.join(h, n) for n in os.listdir(h) if fnmatch.fnmatch(n, part)]
        here = nxt
    return bool(here)


def scripts_text(source):
    text = ""
    sdir = os.path.join(source, "scripts")
    for root, _, files in os.walk(sdir):
        for f in files:
            with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                text += fh.read()
    return text


def check_paths(source, build, doc, text, presets, scripts):
    for m in PATH_RE.finditer(text):
        path = m.group(1).rstrip("/.")
        where = f"{os.path.relpath(doc, source)}: {path}"
        if path.startswith("build/"):
            preset = next((p for p in sorted(presets, key=len, reverse=True)
                           if path == p or path.startswith(p + "/")), None)
            if preset is None:
                if path not in scripts:
                    fault(where, "a build path that no script makes")
                continue
            rest = path[len(preset) + 1:]
            if not rest:
                continue
            if rest.endswith(".exe"):
                rest = rest[:-4]
            if exists_glob(build, rest):
                continue
            # Made by a script inside the build folder (a Wine prefix, screenshots).
            if path in scripts:
                continue
            fault(where, f"not in the build tree ({os.path.join(build, rest)})")
        elif not exists_glob(source, path):
            fault(where, "no such file or folder")


def slug(heading):
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def check_links(source, doc, text):
    for m in ADDRESS_RE.finditer(text):
        fault(os.path.relpath(doc, source), f"an address off this repository: {m.group(0)}…")
    for m in LINK_RE.finditer(text):
        target = m.group(1)
        if re.match(r"^[a-z]+:", target):
            fault(os.path.relpath(doc, source), f"a link off this repository: {target}")
            continue
        file_part, _, anchor = target.partition("#")
        path = os.path.normpath(os.path.join(os.path.dirname(doc), file_part)) if file_part else doc
        where = f"{os.path.relpath(doc, source)}: {target}"
        if not os.path.isfile(path):
            fault(where, "the link's file is missing")
            continue
        if anchor:
            with open(path, encoding="utf-8") as f:
                heads = {slug(line.lstrip("#")) for line in f if line.startswith("#")}
            if anchor not in heads:
                fault(where, "no such heading")


def check_env(source, doc, text, code_text, scripts):
    for name in sorted(set(ENV_RE.findall(text))):
        if f'"{name}"' in code_text or re.search(r"\$\{?%s\b" % name, scripts) or \
                re.search(r"\b%s=" % name, scripts):
            continue
        fault(os.path.relpath(doc, source), f"the environment variable {name} is read nowhere")


def code_sources(source):
    text = []
    for top in ("apps", "crates", "platform", "tools", "cmake", "bench", "fuzz"):
        for root, _, files in os.walk(os.path.join(source, top)):
            for f in files:
                if f.endswith((".cpp", ".hpp", ".cmake", ".txt", ".in", ".py", ".sh")):
                    with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                        text.append(fh.read())
    return "\n".join(text)


def check_named_options(source, doc, text, program_options, code_text, scripts):
    """Every --option a document names, in prose or in a command, must be read somewhere."""
    for name in sorted(set(LONG_OPTION_RE.findall(text))):
        if name in program_options or name in EXTERNAL_OPTIONS:
            continue
        spelled = re.compile(r"(?<![\w-])%s(?![\w-])" % re.escape(name))
        if spelled.search(scripts) or spelled.search(code_text):
            continue
        fault(os.path.relpath(doc, source), f"the option {name} is the program's, a script's or a tool's nowhere")


def number_of(expression, defined):
    """The value of a C++ or shell constant expression, with the numbers a file defines."""
    expr = expression.replace("'", "")
    expr = re.sub(r"\b([A-Z][A-Z0-9_]*)\b", lambda m: str(defined.get(m.group(1), m.group(0))), expr)
    expr = re.sub(r"\b(\d+)(?:u|ull|ul|ll)?\b", r"\1", expr, flags=re.I)
    expr = re.sub(r"std::uint\d+_t\{([^}]*)\}", r"(\1)", expr)
    if not re.fullmatch(r"[\d\s()*+<-]+", expr):
        return None
    return eval(expr, {"__builtins__": {}})  # digits and operators only


def document_and_code(source, doc, doc_pattern, code_file, code_pattern, table):
    """The document's match, the code file's text and its match; None once a fault is told."""
    where = f"{doc}: {doc_pattern}"
    if not os.path.isfile(os.path.join(source, doc)):
        fault(where, f"no such document (change {table} with it)")
        return None
    with open(os.path.join(source, doc), encoding="utf-8") as f:
        text = " ".join(f.read().split())
    m = re.search(doc_pattern, text)
    if m is None:
        fault(where, f"the document no longer says this (change {table} with it)")
        return None
    with open(os.path.join(source, code_file), encoding="utf-8") as f:
        code = f.read()
    c = re.search(code_pattern, code)
    if c is None:
        fault(where, f"{code_file} no longer holds {code_pattern} (change {table} with it)")
        return None
    return m, code, c


def check_limits(source):
    for doc, doc_pattern, code_file, code_pattern, unit, offset in LIMITS:
        where = f"{doc}: {doc_pattern}"
        found = document_and_code(source, doc, doc_pattern, code_file, code_pattern, "LIMITS")
        if found is None:
            continue
        m, code, c = found
        defined = {}
        for name, value in re.findall(r"\b([A-Z][A-Z0-9_]*) = ([^;]+);", code):
            number = number_of(value, defined)
            if number is not None:
                defined[name] = number
        values = [number_of(g, defined) for g in c.groups()]
        if None in values:
            fault(where, f"can't read {c.group(0)} in {code_file}")
            continue
        value = 1
        for v in values:
            value *= v
        if int(m.group(1).replace(",", "")) * unit + offset != value:
            fault(where, f"the document says {m.group(1)}, the code {c.group(0)} in {code_file}")


def check_texts(source):
    for doc, doc_pattern, code_file, code_pattern in TEXTS:
        found = document_and_code(source, doc, doc_pattern, code_file, code_pattern, "TEXTS")
        if found is None:
            continue
        m, _, c = found
        # A hexadecimal figure is the same in either case.
        said, held = m.group(1), c.group(1)
        if held.startswith("0x"):
            said, held = said.lower(), held.lower()
        if said != held:
            fault(f"{doc}: {doc_pattern}", f"the document says {m.group(1)!r}, the code {c.group(1)!r} in {code_file}")


BENCH_RE = re.compile(r"sv_add_bench\((.*?)\)", re.S)


def check_cross_built(source):
    """A benchmark that bench/ also builds for Windows (sv_add_bench ... WINE) says so in its
    row of docs/benchmarks.md; a row that says so belongs to one."""
    cross, all_names = set(), set()
    bench = os.path.join(source, "bench")
    for name in sorted(os.listdir(bench)):
        if name.endswith(".cmake"):
            with open(os.path.join(bench, name), encoding="utf-8") as f:
                for m in BENCH_RE.finditer(f.read()):
                    words = m.group(1).split()
                    if "NAME" in words:
                        target = words[words.index("NAME") + 1]
                        all_names.add(target)
                        if "WINE" in words:
                            cross.add(target)
    with open(os.path.join(source, "docs", "benchmarks.md"), encoding="utf-8") as f:
        rows = {}
        for line in f:
            m = re.match(r"\| `([\w-]+)[^`]*` \|", line)
            if m:
                rows[m.group(1)] = line
    for target in sorted(all_names - rows.keys()):
        fault("docs/benchmarks.md", f"{target} has no row")
    for target, row in sorted(rows.items()):
        says = "cross-built" in row
        if target in cross and not says:
            fault("docs/benchmarks.md", f"{target} is cross-built for Windows, and its row does not say so")
        elif target not in cross and says:
            fault("docs/benchmarks.md", f"{target} says it is cross-built, and bench/ builds it for Linux only")


def check_script_library(source):
    """docs/layout.md names every file of scripts/lib."""
    with open(os.path.join(source, "docs", "layout.md"), encoding="utf-8") as f:
        layout = f.read()
    for name in sorted(os.listdir(os.path.join(source, "scripts", "lib"))):
        if not re.search(r"(?<![\w.-])%s(?![\w-])" % re.escape(name), layout):
            fault("docs/layout.md", f"scripts/lib/{name} is not named in its scripts/lib list")


def section(text, title):
    m = re.search(r"^## %s\n(.*?)(?=^## |\Z)" % re.escape(title), text, re.S | re.M)
    return m.group(1) if m else None


def run(program, args):
    return subprocess.run([program] + args, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


@functools.cache
def usage_line(program):
    helped = run(program, ["--help"])
    usage = next((line for line in helped.stderr.splitlines() if line.startswith("usage:")), None)
    return usage if helped.returncode == 2 else None


def usage_options(program):
    usage = usage_line(program)
    return (set(OPTION_RE.findall(usage.split(" ", 2)[2])) | {"--help"}) if usage else {"--help"}


def check_options(source, program, readme):
    where = "README.md: Options"
    options = section(readme, "Options")
    if options is None:
        fault(where, "no Options section")
        return
    usage = usage_line(program)
    if usage is None:
        fault(where, "--help gave no usage line with exit code 2")
        return
    program_options = set(OPTION_RE.findall(usage.split(" ", 2)[2]))

    block = " ".join(line.strip() for line in options.splitlines() if line.startswith("    "))
    shown = re.sub(r"^\S+\s+", "", block)
    told = re.sub(r"^usage: \S+\s+", "", usage)
    if shown.split() != told.split():
        fault(where, f"the usage block differs from the program's line: {told}")

    rows = [line for line in options.splitlines() if line.startswith("| `")]
    table = {}
    for row in rows:
        first = re.split(r"(?<!\\)\|", row)[1]
        for cell in re.findall(r"`([^`]*)`", first):
            words = cell.split()
            if words and words[0].startswith("-"):
                table[words[0]] = words[1] if len(words) > 1 else None
    expected = program_options | {"-h", "--help"}
    for name in sorted(expected - table.keys()):
        fault(where, f"the table lacks {name}")
    for name in sorted(table.keys() - expected):
        fault(where, f"the table names {name}, which the program's usage line does not")

    # The parser takes each option (with a value where it wants one) and then stops at an
    # unknown one: nothing starts.
    with tempfile.TemporaryDirectory() as tmp:
        values = {"N": "0", "NAME": "x", "DIR": tmp, "en|it": "en", "en\\|it": "en"}
        cases = [[name] + ([values.get(value, "x")] if value else []) for name, value in table.items()
                 if name not in ("-h", "--help")]
        if "a bare number" in options:
            cases.append(["5960"])
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda case: run(program, case + ["--no-such-option"]), cases))
        for case, r in zip(cases, results):
            if r.returncode != 2 or "unknown option --no-such-option" not in r.stderr:
                fault(where, f"{' '.join(case)}: the program's parser does not take it ({r.stderr.strip()})")


# What the start check types into the console: the menu, Allow Connections off and on again
# (which writes the settings), Open at Sign-In on and off (the registry), the
# acknowledgements (written to the data folder, opened with a stand-in opener), a line that
# is no command (the console's usage), and Quit.
START_COMMANDS = "menu\n10\n10\n14\n14\n18\nno-such-command\n19\n"
PATH_IN_HOME_RE = re.compile(r"`(~/[^`\s]*|\$XDG_RUNTIME_DIR/[^`\s]*)`")
FILE_NAME_RE = re.compile(r"`([\w.<>-]*\.[\w.<>-]+)`")


def start_program(program, home, runtime):
    """One console start with the defaults in a fresh home folder: the program's output."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "XDG_RUNTIME_DIR": runtime,
           "SORVALA_SHELL_OPENER": "/bin/true", "SORVALA_LANG": "en"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return subprocess.run([program, "--synthetic", "--console", "--no-announce", "--port", "0"],
                          input=START_COMMANDS, capture_output=True, text=True, timeout=300, env=env)


def in_home(home, runtime, path):
    if path.startswith("~/"):
        return os.path.join(home, path[2:])
    return os.path.join(runtime, path[len("$XDG_RUNTIME_DIR/"):])


def check_start(source, program, texts, scripts, code_text):
    where = "a start with the defaults"
    with tempfile.TemporaryDirectory() as tmp:
        home, runtime = os.path.join(tmp, "home"), os.path.join(tmp, "run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        r = start_program(program, home, runtime)
        if r.returncode != 0:
            fault(where, f"exit code {r.returncode}: {r.stderr.strip()}")
            return
        downloads = re.search(r"^Received files go to (.*)$", r.stdout, re.M)
        downloads = downloads.group(1) if downloads else None
        logs = [os.path.join(d, "host.log") for d, _, files in os.walk(home) if "host.log" in files]
        data_dir = os.path.dirname(logs[0]) if len(logs) == 1 else None
        if data_dir is None:
            fault(where, f"{len(logs)} host.log files in the home folder, not one")

        named = 0
        for doc, text in texts:
            rel = os.path.relpath(doc, source)
            for path in sorted(set(PATH_IN_HOME_RE.findall(text))):
                named += 1
                path = path.rstrip("/")
                if path.startswith("~/.cache/"):
                    # The scripts' caches: the scripts must name the place.
                    tail = re.split(r"[<…]", path[len("~/.cache/"):])[0]
                    if tail not in scripts:
                        fault(rel, f"{path}: no script names it")
                    continue
                full = in_home(home, runtime, path)
                if full == downloads or exists_glob("/", full.lstrip("/")):
                    continue
                fault(rel, f"{path}: a start with the defaults made no such file or folder")

            # The console commands they name, as the console's usage line gives them.
            usage = re.search(r"^commands: (.*)$", r.stdout, re.M)
            commands = {c.strip() for c in usage.group(1).split("|")} if usage else set()
            for cmd in sorted(set(re.findall(r"`((?:send|copy) [^`]*)`", text))):
                if cmd not in commands:
                    fault(rel, f"`{cmd}`: the console's commands are {sorted(commands)}")
            flat = " ".join(text.split())
            for pattern, label in MENU_NUMBERS:
                for number in re.findall(pattern, flat):
                    if not re.search(r"^\s*%s\s+(?:\[.\] |\(.\) )?%s\b" % (number, re.escape(label)), r.stdout, re.M):
                        fault(rel, f"`{number}` is not the menu's {label}")
            for label in sorted(set(MENU_LABEL_RE.findall(flat))):
                if not re.search(r"^\s*\d*\s+(?:\[.\] |\(.\) )?%s\b" % re.escape(label), r.stdout, re.M):
                    fault(rel, f"the menu has no {label}")

        # A quoted listening line ends as the program's: the platform, the features and the
        # pipeline of this start (the synthetic one).
        listening = re.search(r"^Listening on UDP port \d+ as \u201c[^\u201d]*\u201d (\(.*\))$", r.stdout, re.M)
        for doc, text in texts:
            flat = " ".join(text.split())
            for quoted in re.findall(r"Listening on UDP port \d+ as \u201c[^\u201d]*\u201d (\([^)]*\))", flat):
                if listening is None or quoted != listening.group(1):
                    fault(os.path.relpath(doc, source), f"the listening line {quoted} is not the program's "
                          f"{listening.group(1) if listening else '(none printed)'}")

        # The lines before the listening line, as the README tells them: so many "… not
        # available: …" lines, the first of them for the encoder it names.
        before = r.stdout.split("Listening on UDP port", 1)[0].splitlines()
        with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
            readme = " ".join(f.read().split())
        first = re.search(r"A Linux start's first (\d+) lines are \"(\S+) not available: …\"", readme)
        if first is None:
            fault("README.md", "no longer tells a Linux start's first lines (change the check with it)")
        elif (len(before) != int(first.group(1)) or not all(re.fullmatch(r"\S+ not available: .+", l) for l in before)
              or not before or not before[0].startswith(first.group(2) + " ")):
            fault("README.md", f"a Linux start's first lines are {first.group(1)} \"{first.group(2)} not available\" "
                  f"ones, the program printed before its listening line: {before}")

        # What ended this start (its Quit), in the log's words as files.md quotes them.
        with open(os.path.join(source, "docs", "files.md"), encoding="utf-8") as f:
            files_text = f.read()
        log_text = ""
        if data_dir is not None:
            with open(os.path.join(data_dir, "host.log"), encoding="utf-8") as f:
                log_text = f.read()
        if '"Ended: Quit"' not in files_text:
            fault("docs/files.md", "no longer quotes \"Ended: Quit\" (change the check with it)")
        elif not re.search(r"^\d+ Ended: Quit$", log_text, re.M):
            fault("docs/files.md", "\"Ended: Quit\": a start ended by Quit wrote no such line in host.log")

        if named == 0:
            fault(where, "the documents name no path in the home folder: the check found nothing to check")

        # The data folder's files: the table's are made by a start, the others named by the code.
        files_doc = os.path.join(source, "docs", "files.md")
        data_section = ""
        if os.path.isfile(files_doc):
            with open(files_doc, encoding="utf-8") as f:
                data_section = section(f.read(), "The data folder") or ""
        if not data_section:
            fault("docs/files.md", "no section The data folder")
        rows = [line for line in data_section.splitlines() if line.startswith("| `")]
        if not rows:
            fault("docs/files.md", "the data folder's table lists no file")
        for row in rows:
            name = re.findall(r"`([^`]*)`", re.split(r"(?<!\\)\|", row)[1])[0]
            if data_dir is not None and not os.path.exists(os.path.join(data_dir, name)):
                fault("docs/files.md", f"{name}: a start with the defaults did not make it in {data_dir}")
        for name in sorted(set(FILE_NAME_RE.findall(data_section))):
            if data_dir is not None and os.path.exists(os.path.join(data_dir, name)):
                continue
            piece = max(re.split(r"<[^>]*>", name), key=len)
            if piece in code_text or piece.partition(".")[2] and f'"{piece.partition(".")[2]}"' in code_text:
                continue
            fault("docs/files.md", f"{name}: neither made by a start nor named by the code")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, build, program = (os.path.abspath(a) for a in sys.argv[1:])
    presets = preset_dirs(source)
    scripts = scripts_text(source)
    code_text = code_sources(source)
    program_options = usage_options(program)
    texts = []
    for doc in documents(source):
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        texts.append((doc, text))
        check_paths(source, build, doc, text, presets, scripts)
        check_links(source, doc, text)
        check_env(source, doc, text, code_text, scripts)
        check_named_options(source, doc, text, program_options, code_text, scripts)
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        check_options(source, program, f.read())
    check_limits(source)
    check_texts(source)
    check_cross_built(source)
    check_script_library(source)
    check_start(source, program, texts, scripts, code_text)
    for line in faults:
        print(line)
    print(f"check_docs: {len(faults)} fault(s) in {len(documents(source))} documents")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
