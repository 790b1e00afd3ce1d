#!/usr/bin/env python3
"""The tree's units as the compiler reads them, for the rules of scripts/rules.sh.

Each unit of a configured tree's compile database (a source, or a unity batch of several) goes
through the build's own preprocessor: its command with -E -dI in place of -c and -o. That is the
text the compiler goes on to compile, every macro expanded (token pasting and the macros of any
header, a system one too) and every included file in place, whatever its name (.ipp, .inc), with
line markers that say which file and line each piece comes from; and every #include the compiler
followed, as it spelled it after expanding its macros, skipped conditionals left out. A header
entered for the first time is named by the markers. One skipped because the unit has read it
before (#pragma once, an include guard) shows no marker; it is found where the compiler found it
the first time, as the first file of that name along the unit's own search path (the includer's
folder for "...", then -iquote, -I and -isystem): a name none of them holds is a system header,
which no rule reads.

  read-units.py BUILD_DIR OUT.json     JOBS=N units at once (default: all cores)

OUT.json holds one entry per unit: its file, its target (CMake's object folder of the unit), the
includes that name a file of the tree ([includer, line, spelled, header]; the includer is a file
of the tree or the unit itself) and the pieces of the tree's files that hold a word the rules look
for (each run of one file's lines from one include to the next, as the compiler read it:
[file, [the line of each text line], text]). Generated
units (other than the unity batches, which only include sources) are left out: they hold no code
of the tree. The rules read tokens of the tree's own files only, so that Asio's own co_spawn or a
system header's macro body is no finding, while the expansion of a macro at its use is.
"""
import json
import multiprocessing
import os
import re
import shlex
import subprocess
import sys

# The words the rules look for; a piece of text without one of them cannot hold a finding.
WORDS = (b"co_return", b"co_spawn", b"awaitable_thread", b"awaitable_handler")
MARKER = re.compile(rb'^# (\d+) "((?:[^"\\]|\\.)*)"((?: \d)*)\s*$')
DIRECTIVE = re.compile(rb"^#\s*(include|include_next|import)\s*([<\"])(.*)[>\"]\s*$")
TARGET = re.compile(r"CMakeFiles/([^/]+)\.dir/")
# Options dropped from a compile command (with their value where they take one).
DROP_WITH_VALUE = {"-o", "-MF", "-MT", "-MQ"}
DROP = {"-c", "-MD", "-MMD", "-Winvalid-pch"}


def arguments(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, skip = [], False
    for a in args:
        if skip:
            skip = False
        elif a in DROP_WITH_VALUE:
            skip = True
        elif a in DROP or a.startswith("-fdiagnostics-color"):
            pass
        else:
            out.append(a)
    return out


def target_of(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    for k, a in enumerate(args):
        if a == "-o" and k + 1 < len(args):
            m = TARGET.search(args[k + 1])
            return m.group(1) if m else None
    return None


def search_path(args, directory):
    """The folders a unit looks in: (quote-only folders, folders of both forms)."""
    quote, both = [], []
    k = 0
    while k < len(args):
        a = args[k]
        for flag, into in (("-iquote", quote), ("-isystem", both), ("-I", both)):
            if a == flag and k + 1 < len(args):
                into.append(os.path.normpath(os.path.join(directory, args[k + 1])))
                k += 1
                break
            if a.startswith(flag) and len(a) > len(flag):
                into.append(os.path.normpath(os.path.join(directory, a[len(flag):])))
                break
        k += 1
    # GCC's order: -iquote, then -I, then -isystem; the -I and -isystem folders keep their own
    # order among themselves.
    is_system = set()
    k = 0
    while k < len(args):
        if args[k] == "-isystem" and k + 1 < len(args):
            is_system.add(os.path.normpath(os.path.join(directory, args[k + 1])))
        elif args[k].startswith("-isystem") and len(args[k]) > 8:
            is_system.add(os.path.normpath(os.path.join(directory, args[k][8:])))
        k += 1
    both = [d for d in both if d not in is_system] + [d for d in both if d in is_system]
    return quote, both


def unquote(name):
    return re.sub(rb"\\(.)", rb"\1", name).decode("utf-8", "replace")


def read_unit(entry, is_ours):
    """Preprocesses one unit: (includes, pieces) as described above; raises on a failure."""
    directory = entry["directory"]
    args = arguments(entry) + ["-E", "-dI"]
    quote_dirs, dirs = search_path(args, directory)
    unit = os.path.normpath(os.path.join(directory, entry["file"]))
    proc = subprocess.Popen(args, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    includes, pieces = [], []
    current, line = unit, 1
    current_ours = is_ours(unit)
    pending = None  # an include just read: resolved by the marker that enters its file, if any
    piece, piece_file, piece_lines = [], None, []
    def resolve_skipped(p):
        includer, _, form, name = p
        folders = ([os.path.dirname(includer)] + quote_dirs if form == b'"' else []) + dirs
        for d in folders:
            path = os.path.normpath(os.path.join(d, name))
            if os.path.isfile(path):
                return path
        return None

    def settle(entered):
        nonlocal pending
        if pending is None:
            return
        includer, at, form, name = pending
        header = entered if entered is not None else resolve_skipped(pending)
        pending = None
        if header is not None and is_ours(header) and (includer == unit or is_ours(includer)):
            spelled = (form + name.encode() + (b'"' if form == b'"' else b">")).decode()
            includes.append([includer, at, spelled, header])

    def flush():
        nonlocal piece, piece_file, piece_lines
        if piece:
            text = b"".join(piece)
            if any(w in text for w in WORDS):
                pieces.append([piece_file, piece_lines, text.decode("utf-8", "replace")])
        piece, piece_file, piece_lines = [], None, []

    for raw in proc.stdout:
        if raw[:1] == b"#":
            m = MARKER.match(raw)
            if m:
                name = os.path.normpath(os.path.join(directory, unquote(m.group(2))))
                flags = m.group(3).split()
                # After an include the compiler marks its own line again, then enters the
                # header (flag 1); a return (flag 2) or anything else means it entered nothing.
                if b"1" in flags:
                    settle(name)
                elif flags:
                    settle(None)
                # A piece runs on over the markers that stay in its file (a system header's
                # macro expanded on a line of its own, or blank lines left out).
                if name != current:
                    flush()
                current, line = name, int(m.group(1))
                current_ours = is_ours(current)
                continue
            d = DIRECTIVE.match(raw)
            if d:
                flush()
                settle(None)
                if current_ours or current == unit:
                    pending = (current, line, b'"' if d.group(2) == b'"' else b"<",
                               d.group(3).decode("utf-8", "replace"))
                line += 1
                continue
        settle(None)
        if current_ours:
            if piece_file is None:
                piece_file = current
            piece.append(raw)
            piece_lines.append(line)
        line += 1
    flush()
    settle(None)
    err = proc.stderr.read().decode("utf-8", "replace")
    if proc.wait() != 0:
        raise RuntimeError(f"{unit}: the preprocessor failed:\n{err}")
    return includes, pieces


def ours_below(root, outside):
    root = os.path.normpath(root) + os.sep
    outside = [os.path.normpath(o) + os.sep for o in outside]
    return lambda path: path.startswith(root) and not any(path.startswith(o) for o in outside)


def _read(job):
    entry, root, outside = job
    try:
        includes, pieces = read_unit(entry, ours_below(root, outside))
    except RuntimeError as e:
        return {"error": str(e)}
    return {"file": os.path.normpath(os.path.join(entry["directory"], entry["file"])),
            "target": target_of(entry), "includes": includes, "pieces": pieces}


def default_jobs():
    return int(os.environ.get("JOBS") or os.cpu_count())


def read_units(entries, root, outside, jobs=None):
    """Every unit read, in the order of the entries; raises on the first failure."""
    jobs = jobs or default_jobs()
    with multiprocessing.Pool(jobs) as pool:
        units = pool.map(_read, [(e, root, outside) for e in entries], chunksize=1)
    failed = [u["error"] for u in units if "error" in u]
    if failed:
        raise RuntimeError("\n".join(failed))
    return units


def tree_units(build, root):
    """The units of a configured tree that hold code of the tree: its sources and unity batches."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    build = os.path.normpath(os.path.abspath(build))
    other_trees = os.path.join(root, "build") + os.sep
    out = []
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        if path.startswith(build + os.sep):
            if "_unity/batch_" in path:
                out.append(e)
        elif path.startswith(root + os.sep) and not path.startswith(other_trees):
            out.append(e)
    return sorted(out, key=lambda e: e["file"])


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, out = argv[1], argv[2]
    root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    build_abs = os.path.normpath(os.path.abspath(build))
    jobs = default_jobs()
    try:
        units = read_units(tree_units(build, root), root,
                           [build_abs, os.path.join(root, "build")], jobs)
    except RuntimeError as e:
        print(e, file=sys.stderr)
        return 1
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump({"root": root, "units": units}, f)
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
