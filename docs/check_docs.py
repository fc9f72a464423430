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
- every environment variable they name is one the code or the scripts read.
Prints each fault and exits with 1 when there is one.
"""
import fnmatch
import json
import os
import re
import subprocess
import sys
import tempfile

TOP_DIRS = ("scripts", "build", "docs", "crates", "apps", "platform", "tools", "bench", "fuzz", "cmake")
PATH_RE = re.compile(r"(?<![\w./~-])((?:%s)/[\w.<>…*/-]*[\w>*])" % "|".join(TOP_DIRS))
LINK_RE = re.compile(r"\]\(([^)\s]+)\)")
ENV_RE = re.compile(r"\b((?:SORVALA|SV|CCACHE|XDG)_[A-Z][A-Z0-9_]*)\b")
OPTION_RE = re.compile(r"(?<![\w-])(--?[a-z][a-z-]*)")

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
    for top in ("apps", "crates", "platform", "tools", "cmake"):
        for root, _, files in os.walk(os.path.join(source, top)):
            for f in files:
                if f.endswith((".cpp", ".hpp", ".cmake", ".txt", ".in", ".py", ".sh")):
                    with open(os.path.join(root, f), encoding="utf-8", errors="replace") as fh:
                        text.append(fh.read())
    return "\n".join(text)


def section(text, title):
    m = re.search(r"^## %s\n(.*?)(?=^## |\Z)" % re.escape(title), text, re.S | re.M)
    return m.group(1) if m else None


def run(program, args):
    return subprocess.run([program] + args, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)


def check_options(source, program, readme):
    where = "README.md: Options"
    options = section(readme, "Options")
    if options is None:
        fault(where, "no Options section")
        return
    helped = run(program, ["--help"])
    usage = next((line for line in helped.stderr.splitlines() if line.startswith("usage:")), None)
    if helped.returncode != 2 or usage is None:
        fault(where, f"--help gave exit code {helped.returncode} and no usage line")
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
        for case in cases:
            r = run(program, case + ["--no-such-option"])
            if r.returncode != 2 or "unknown option --no-such-option" not in r.stderr:
                fault(where, f"{' '.join(case)}: the program's parser does not take it ({r.stderr.strip()})")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    source, build, program = (os.path.abspath(a) for a in sys.argv[1:])
    presets = preset_dirs(source)
    scripts = scripts_text(source)
    code_text = code_sources(source)
    for doc in documents(source):
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        check_paths(source, build, doc, text, presets, scripts)
        check_links(source, doc, text)
        check_env(source, doc, text, code_text, scripts)
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        check_options(source, program, f.read())
    for line in faults:
        print(line)
    print(f"check_docs: {len(faults)} fault(s) in {len(documents(source))} documents")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
