#!/usr/bin/env python3
"""Refuses an include of an agent module's header from a module that does not link it, and a link
that runs up the modules' floors or closes a cycle.

Every folder of apps/agent/src builds one library, and apps/agent/CMakeLists.txt declares them
bottom first, each linking only those below it; the global include root would let any file
include any header all the same. Both halves read what the tools read, not spellings:

- the links, from CMake's own target graph of a configured tree (cmake --graphviz: each link
  with its kind, PUBLIC, PRIVATE or INTERFACE) and the place of each target's declaration (the
  file API's codemodel: the line of the call in its CMakeLists.txt). A library that links a
  library declared below it in the same CMakeLists.txt runs up a floor; a cycle of links is
  refused wherever it is (CMake accepts one between static libraries, and the include rule
  below would then let both include each other). CMake 3.25's codemodel leaves out an interface
  library without sources (agent_profile, every floor of profile/): the cycle rule holds it;
- the includes, from the compiler's own reading of every unit (scripts/read-units.py): every
  #include it followed, after its macros are expanded (#include H), in angle brackets or quotes
  (the include root makes <module/x.hpp> compile), from any file kind (.ipp, .inc), with the
  header the compiler found.

An include of a header whose library the including file's target cannot see is refused: the
target sees itself, what it links, and what those pass on through their interface (PUBLIC or
INTERFACE links, transitively). A .cpp belongs to the target that compiles it (a unity batch's
sources to the batch's target); a header to the target that compiles the .cpp of its name, else
to the library of its folder (the .cpp files there, or agent_<folder> by the naming rule, walking
up to the parent folder). A fuzzer (*_fuzz.cpp) compiles the sources it needs rather than
linking their module, and counts as its folder's module. A header that only test code includes (a
fixture, a fake) is its module's to offer to the tests above it, and includes what the test
executable of its folder sees. The libraries of libs/ have include folders of their own, which
only the targets that link them see; their links are checked for cycles.

  layer-check.py BUILD_DIR UNITS.json SRC_DIR
        BUILD_DIR: configured with the codemodel-v2 query and written <BUILD_DIR>/targets.dot
        (scripts/rules.sh does both); UNITS.json: scripts/read-units.py's reading of that tree.
        Prints each finding; exit 1 if there is one.
  layer-check.py --self-test
        configures the planted project of scripts/testdata/layers (its own CMakeLists.txt with a
        link up a floor and a cycle of two profile floors), reads its units and compares the
        findings whole with its expected.txt
"""
import glob
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
NODE = re.compile(r'^\s*"(node\d+)" \[ label = "((?:[^"\\]|\\.)*)", shape = (\w+) \];')
EDGE = re.compile(r'^\s*"(node\d+)" -> "(node\d+)"(?: \[ style = (\w+) \])?')
LIBRARY_SHAPES = {"octagon", "doubleoctagon", "tripleoctagon", "pentagon", "hexagon"}
LIBRARY_TYPES = {"STATIC_LIBRARY", "SHARED_LIBRARY", "MODULE_LIBRARY", "INTERFACE_LIBRARY",
                 "OBJECT_LIBRARY"}


def read_graph(dot):
    """{target: shape}, {target: [(linked, kind)]}: kind "public", "private" or "interface"."""
    names, shapes, links = {}, {}, {}
    with open(dot, encoding="utf-8") as f:
        for row in f:
            m = NODE.match(row)
            if m:
                names[m.group(1)] = m.group(2)
                shapes[m.group(2)] = m.group(3)
                continue
            m = EDGE.match(row)
            if m and m.group(1) in names and m.group(2) in names:
                kind = {"dotted": "private", "dashed": "interface"}.get(m.group(3), "public")
                links.setdefault(names[m.group(1)], []).append((names[m.group(2)], kind))
    return shapes, links


def read_declarations(build, source_dir):
    """{target: (type, listfile relative to the source dir, line)}: where each target of the
    tree is declared, as the outermost call with a line in the target's backtrace."""
    reply = os.path.join(build, ".cmake", "api", "v1", "reply")
    indexes = sorted(glob.glob(os.path.join(reply, "index-*.json")))
    if not indexes:
        raise RuntimeError(f"{reply}: no codemodel; configure with the codemodel-v2 query")
    with open(indexes[-1], encoding="utf-8") as f:
        index = json.load(f)
    model = next(o for o in index["objects"] if o["kind"] == "codemodel")
    with open(os.path.join(reply, model["jsonFile"]), encoding="utf-8") as f:
        codemodel = json.load(f)
    out = {}
    for t in codemodel["configurations"][0]["targets"]:
        with open(os.path.join(reply, t["jsonFile"]), encoding="utf-8") as f:
            target = json.load(f)
        graph = target.get("backtraceGraph", {})
        nodes, files = graph.get("nodes", []), graph.get("files", [])
        at, where = target.get("backtrace"), None
        while at is not None:
            node = nodes[at]
            if "line" in node:
                where = (files[node["file"]], node["line"])
            at = node.get("parent")
        if where is not None:
            listfile = where[0]
            if os.path.isabs(listfile):
                listfile = os.path.relpath(listfile, source_dir)
            out[target["name"]] = (target["type"], listfile, where[1])
    return out


def cycles(links):
    """The cycles of the link graph: each strongly connected part of more than one target (or a
    target that links itself), as a path through it that closes."""
    index, low, on_stack, stack, parts = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w, _ in links.get(v, []):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1 or any(w == v for w, _ in links.get(v, [])):
                parts.append(sorted(part))

    sys.setrecursionlimit(max(10000, sys.getrecursionlimit()))
    for v in sorted(links):
        if v not in index:
            visit(v)
    out = []
    for part in sorted(parts):
        inside = set(part)
        # The shortest way back to the first target of the part, from the first target.
        start, paths = part[0], {part[0]: [part[0]]}
        todo, closed = [part[0]], None
        while todo and closed is None:
            nxt = []
            for v in todo:
                for w, _ in sorted(links.get(v, [])):
                    if w == start:
                        closed = paths[v] + [start]
                        break
                    if w in inside and w not in paths:
                        paths[w] = paths[v] + [w]
                        nxt.append(w)
                if closed:
                    break
            todo = nxt
        out.append(" -> ".join(closed or part))
    return out


def check_floors(shapes, links, declared):
    findings = []
    for who in sorted(links):
        if shapes.get(who) not in LIBRARY_SHAPES or who not in declared:
            continue
        _, listfile, line = declared[who]
        for dep, _ in sorted(set(links[who])):
            if dep not in declared or declared[dep][0] not in LIBRARY_TYPES:
                continue
            _, dep_file, dep_line = declared[dep]
            if dep_file == listfile and dep_line > line:
                findings.append(f"{listfile}:{line}: {who} links {dep}, a floor above it "
                                f"(declared at line {dep_line})")
    for c in cycles(links):
        findings.append(f"link cycle: {c}")
    return findings


def check_includes(shapes, links, units, src):
    src = os.path.normpath(os.path.abspath(src))
    under = lambda p: p.startswith(src + os.sep)
    libraries = {n for n, s in shapes.items() if s in LIBRARY_SHAPES}
    is_fuzzer = lambda p: p.endswith("_fuzz.cpp")

    compiled = {}  # .cpp -> target
    includes = {}  # file -> {(line, spelled, header)}
    for unit in sorted(units, key=lambda u: u["file"]):
        target = unit["target"]
        if "_unity/batch_" in unit["file"]:
            for includer, _, _, header in unit["includes"]:
                if includer == unit["file"] and header.endswith(".cpp") and target:
                    compiled.setdefault(header, target)
        elif target and not is_fuzzer(unit["file"]):
            compiled.setdefault(unit["file"], target)
        for includer, line, spelled, header in unit["includes"]:
            if under(includer) and under(header):
                includes.setdefault(includer, set()).add((line, spelled, header))

    def passed_on(name, memo):
        if name not in memo:
            memo[name] = {name}
            for dep, kind in links.get(name, []):
                if kind != "private":
                    memo[name] |= passed_on(dep, memo)
        return memo[name]

    def visible(name, memo):
        if shapes.get(name) == "pentagon":  # an interface library: what it passes on
            return passed_on(name, memo)
        seen = {name}
        for dep, kind in links.get(name, []):
            if kind != "interface":
                seen |= passed_on(dep, memo)
        return seen

    def folder_owner(folder, want_test):
        while under(folder):
            names = [t for f, t in compiled.items()
                     if os.path.dirname(f) == folder and
                     (t not in libraries if want_test else t in libraries)]
            if names:
                return max(sorted(set(names)), key=names.count)
            if not want_test:
                by_rule = "agent_" + os.path.relpath(folder, src).replace(os.sep, "_")
                if by_rule in libraries:
                    return by_rule
            folder = os.path.dirname(folder)
        return None

    # Test code: the .cpp files of test executables (and the fuzzers), and the headers that only
    # test code includes (the fixtures and fakes a module offers to its tests and to those above).
    includers = {}
    for path, found in includes.items():
        for _, _, header in found:
            includers.setdefault(header, set()).add(path)
    test_code = {f for f, t in compiled.items() if t not in libraries}
    test_code |= {f for f in includes if is_fuzzer(f)}
    test_headers = {h for h in includers if not h.endswith(".cpp")}
    while True:
        keep = {h for h in test_headers if includers[h] <= test_code | test_headers}
        if keep == test_headers:
            break
        test_headers = keep

    def owner(path, including):
        if is_fuzzer(path):
            return folder_owner(os.path.dirname(path), False)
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
    for path in sorted(includes):
        who = owner(path, True)
        if who is None:  # compiled by no target of this tree
            continue
        allowed = visible(who, memo)
        for line, spelled, header in sorted(includes[path]):
            theirs = owner(header, False)
            if theirs is None or theirs in allowed:
                continue
            findings.append(f"{os.path.relpath(path, src)}:{line}: {who} includes {spelled} of "
                            f"{theirs}, which it does not link")
    return findings


def check(build, units, src, source_dir):
    shapes, links = read_graph(os.path.join(build, "targets.dot"))
    declared = read_declarations(build, source_dir)
    return check_floors(shapes, links, declared) + check_includes(shapes, links, units, src)


def _reader():
    spec = importlib.util.spec_from_file_location("read_units", os.path.join(HERE, "read-units.py"))
    module = importlib.util.module_from_spec(spec)
    sys.modules["read_units"] = module  # its workers find their function by the module's name
    spec.loader.exec_module(module)
    return module


def configure(source, build):
    """Configures a tree with the codemodel query and writes its targets.dot, as rules.sh does."""
    query = os.path.join(build, ".cmake", "api", "v1", "query")
    os.makedirs(query, exist_ok=True)
    open(os.path.join(query, "codemodel-v2"), "w").close()
    with open(os.path.join(build, "CMakeGraphVizOptions.cmake"), "w", encoding="utf-8") as f:
        f.write("set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n")
    subprocess.run(["cmake", "-S", source, "-B", build, "-G", "Ninja",
                    "--graphviz=" + os.path.join(build, "targets.dot")],
                   check=True, stdout=subprocess.DEVNULL)


def self_test():
    here = os.path.join(HERE, "testdata", "layers")
    build = tempfile.mkdtemp(prefix="layer-check-")
    try:
        try:
            configure(here, build)
        except subprocess.CalledProcessError:
            print("layer-check self-test: the planted project does not configure", file=sys.stderr)
            return 1
        reader = _reader()
        with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
            entries = json.load(f)
        units = reader.read_units(entries, here, [build])
        found = check(build, units, os.path.join(here, "src"), here)
    finally:
        shutil.rmtree(build, ignore_errors=True)
    with open(os.path.join(here, "expected.txt"), encoding="utf-8") as f:
        expected = f.read().splitlines()
    if found != expected:
        print("layer-check self-test: findings differ from expected.txt", file=sys.stderr)
        print("found:\n  " + "\n  ".join(found), file=sys.stderr)
        print("expected:\n  " + "\n  ".join(expected), file=sys.stderr)
        return 1
    print(f"layer-check self-test: {len(expected)} planted findings, {len(units)} units",
          file=sys.stderr)
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    build, units_file, src = argv[1:]
    if not os.path.exists(os.path.join(build, "targets.dot")):
        print(f"{build}/targets.dot: missing; configure the tree as scripts/rules.sh does",
              file=sys.stderr)
        return 2
    with open(units_file, encoding="utf-8") as f:
        reading = json.load(f)
    findings = check(build, reading["units"], src, reading["root"])
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
