#!/usr/bin/env python3
"""Refuses an include of an agent module's header from a module that does not link it.

Every folder of apps/agent/src builds one library, and apps/agent/CMakeLists.txt lists what each
links; the global include root would let any file include any header all the same. This reads the
targets as CMake wrote them at configure time (<build>/agent-layers.txt, cmake/Helpers.cmake) and
every `#include "..."` of the tree's sources, and reports an include of a header whose library the
including file's target cannot see: neither the target itself, nor one it links, nor one those
pass on through their interface. The libraries of libs/ need no such check: each has an include
folder of its own, which only the targets that link it see.

A .cpp belongs to the target that compiles it; a header to the target that compiles the .cpp of
its name, else to the library of its folder (the .cpp files there, or agent_<folder> by the
naming rule, walking up to the parent folder). A header that only test code includes (a fixture,
a fake) is its module's to offer to the tests above it, and includes what the test executable of
its folder sees.

  layer-check.py BUILD_DIR SRC_DIR   print each finding; exit 1 if there is one
  layer-check.py --self-test         run over the planted tree in scripts/testdata/layers and
                                     compare the findings whole with its expected.txt
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def read_targets(path, src):
    """{name: (type, [sources under src], [links], [interface links])}."""
    targets = {}
    with open(path, encoding="utf-8") as f:
        for row in f:
            row = row.rstrip("\n")
            if not row:
                continue
            name, kind, sources, links, interface = (row.split("\t") + [""] * 5)[:5]
            ours = [os.path.normpath(s) for s in sources.split() if s.startswith(src + "/")]
            targets[name] = (kind, ours, links.split(), interface.split())
    return targets


def passed_on(targets, name, memo):
    """The target and what it passes on to those that link it (its interface, transitively)."""
    if name in memo:
        return memo[name]
    memo[name] = {name}
    if name in targets:
        for dep in targets[name][3]:
            if not dep.startswith("$<"):
                memo[name] |= passed_on(targets, dep, memo)
    return memo[name]


def visible(targets, name, memo):
    seen = {name}
    for dep in targets[name][2]:
        if not dep.startswith("$<"):
            seen |= passed_on(targets, dep, memo)
    return seen


def check(build_file, src, files):
    src = os.path.normpath(os.path.abspath(src))
    targets = read_targets(build_file, src)
    files = [os.path.normpath(os.path.abspath(f)) for f in files]
    compiled = {}  # .cpp -> target
    for name, (kind, sources, _, _) in targets.items():
        for s in sources:
            if s.endswith(".cpp"):
                compiled.setdefault(s, name)
    libraries = {n for n, t in targets.items() if t[0] in ("STATIC_LIBRARY", "INTERFACE_LIBRARY")}

    def folder_owner(folder, want_test):
        while folder.startswith(src) and folder != src:
            names = [t for f, t in compiled.items()
                     if os.path.dirname(f) == folder and
                     (t not in libraries if want_test else t in libraries)]
            if names:
                return max(sorted(set(names)), key=names.count)
            if not want_test:
                by_rule = "agent_" + os.path.relpath(folder, src).replace("/", "_")
                if by_rule in libraries:
                    return by_rule
            folder = os.path.dirname(folder)
        return None

    def resolve(path, name):
        for header in (os.path.join(os.path.dirname(path), name), os.path.join(src, name)):
            header = os.path.normpath(header)
            if os.path.exists(header):
                return header
        return None

    includes = {}  # file -> [(line, name, header)]
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        includes[path] = [(1 + text.count("\n", 0, m.start()), m.group(1), h)
                          for m in INCLUDE.finditer(text)
                          if (h := resolve(path, m.group(1))) is not None]

    # Test code: the .cpp files of test executables, and the headers that only test code
    # includes (the fixtures and fakes a module offers to its tests and to those above it).
    includers = {}
    for path, found in includes.items():
        for _, _, header in found:
            includers.setdefault(header, set()).add(path)
    test_code = {f for f, t in compiled.items() if t not in libraries}
    test_headers = {h for h in includers if h.endswith(".hpp")}
    while True:
        keep = {h for h in test_headers if includers[h] <= test_code | test_headers}
        if keep == test_headers:
            break
        test_headers = keep

    def owner(path, including):
        if path.endswith(".cpp"):
            return compiled.get(path)
        stem = os.path.splitext(path)[0]
        if stem + ".cpp" in compiled:
            return compiled[stem + ".cpp"]
        # A module's test header is the module's to offer; what it includes itself is its test
        # executable's to see.
        folder = os.path.dirname(path)
        if including and path in test_headers:
            tests = folder_owner(folder, True)
            if tests is not None:
                return tests
        return folder_owner(folder, False)

    memo = {}
    findings = []
    for path in files:
        who = owner(path, True)
        if who is None:  # compiled by no target of this build (a fuzzer of a fuzz tree)
            continue
        allowed = visible(targets, who, memo)
        for line, name, header in includes[path]:
            theirs = owner(header, False)
            if theirs is None or theirs in allowed:
                continue
            findings.append(f"{os.path.relpath(path, src)}:{line}: {who} includes {name} of "
                            f"{theirs}, which it does not link")
    return findings


def sources_below(src):
    out = []
    for folder, _, names in os.walk(src):
        out += [os.path.join(folder, n) for n in names if n.endswith((".cpp", ".hpp"))]
    return sorted(out)


def self_test():
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "layers")
    src = os.path.join(here, "src")
    # The planted target list names its sources from a placeholder root: the tree may be anywhere.
    with open(os.path.join(here, "agent-layers.txt"), encoding="utf-8") as f:
        text = f.read().replace("@SRC@", src)
    tmp = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"layer-check-{os.getpid()}.txt")
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    try:
        found = check(tmp, src, sources_below(src))
    finally:
        os.unlink(tmp)
    with open(os.path.join(here, "expected.txt"), encoding="utf-8") as f:
        expected = f.read().splitlines()
    if found != expected:
        print("layer-check self-test: findings differ from expected.txt", file=sys.stderr)
        print("found:\n  " + "\n  ".join(found), file=sys.stderr)
        print("expected:\n  " + "\n  ".join(expected), file=sys.stderr)
        return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, src = argv[1], argv[2]
    listing = os.path.join(build, "agent-layers.txt")
    if not os.path.exists(listing):
        print(f"{listing}: missing; configure the build first", file=sys.stderr)
        return 2
    findings = check(listing, src, sources_below(src))
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
