#!/usr/bin/env python3
"""Refuses asio::co_spawn, and Asio's pieces of it, outside base/spawn.hpp.

A task started on the bare io context, rather than on a strand or a lane, has the branches of its
awaitable operators cancel each other from different threads (libs/base/include/base/runtime.hpp).
base::spawn takes only a strand or a lane, by the type of its parameter; so the one thing to see
here is the name co_spawn itself, or one of the names Asio builds it from (its initiation
initiate_co_spawn, its entry point, the thread and handler that run an awaitable), however it is
reached: qualified or not, through a using declaration or a namespace alias, in a macro, split by
a line splice, pasted together, or its header included. The check reads tokens
(scripts/co-return-check.py's reader), comments and string literals dropped, so a comment that
names co_spawn is no finding. It reads twice, and refuses what either reading finds:

- every C++ file as written, whatever its kind (.ipp and .inc too): the bodies of macros, whether
  or not anything uses them, pastes with ##, and the include of <boost/asio/co_spawn.hpp>;
- each unit as the compiler preprocessed it (scripts/read-units.py): the text of the tree's own
  files with every macro expanded where it is used, so that a name pasted by any macro, a system
  header's (BOOST_PP_CAT(co_, spawn)) or one of another header's (CAT(co_, spawn)), is seen at
  the line of its use, in whatever file the unit includes.

  spawn-check.py [--units UNITS.json] FILE...   print each finding; exit 1 if there is one
  spawn-check.py [--units UNITS.json] -         the same for the files named on standard input
  spawn-check.py --self-test                    run over the planted cases in
                                                scripts/testdata/spawn, as files and as units
                                                that the compiler preprocesses, and compare the
                                                findings whole with its expected.txt
"""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = "libs/base/include/base/spawn.hpp"
# co_spawn, and the pieces of Asio's that start a task without it: its initiation object, its
# entry point, and the thread and handler that run an awaitable.
NAMES = {"co_spawn", "initiate_co_spawn", "co_spawn_entry_point", "co_spawn_work_guard",
         "make_co_spawn_work_guard", "co_spawn_cancellation_handler", "awaitable_thread",
         "awaitable_handler"}


def message(name):
    return f"{name}: start the task with base::spawn (base/spawn.hpp) on a strand or a lane"


_spec = importlib.util.spec_from_file_location("co_return_check",
                                               os.path.join(HERE, "co-return-check.py"))
_reader = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_reader)


def unsplice(text):
    """The text with its line splices taken out, so that a name split by one is read whole; the
    newlines they held follow the logical line, so that later lines keep their numbers."""
    out, held = [], []
    for piece in text.split("\n"):
        if piece.endswith("\\"):
            held.append(piece[:-1])
            continue
        out.append("".join(held) + piece + "\n" * len(held))
        held = []
    out.append("".join(held))
    return "\n".join(out)


def findings(text):
    """{(line, name)}: the lines that name co_spawn (or another of NAMES), or paste it together
    with ##."""
    toks = [t for t in _reader.tokens(unsplice(text)) if t[0] != "eod"]
    out = set()
    for k, (kind, word, line, *_) in enumerate(toks):
        if kind != "id":
            continue
        if word in NAMES:
            out.add((line, word))
            continue
        # a ## b (## c ...): the name the pasted pieces make.
        pasted, j = word, k
        while (j + 3 < len(toks) and toks[j + 1][1] == "#" and toks[j + 2][1] == "#" and
               toks[j + 3][0] == "id"):
            pasted += toks[j + 3][1]
            j += 3
        if j > k and pasted in NAMES and (k < 2 or toks[k - 1][1] != "#"):
            out.add((line, pasted))
    return out


def unit_findings(units, skip):
    """{(file, line, name)} of the compiler's reading: the names in the preprocessed text of the
    tree's own files, every macro expanded where it is used."""
    found, cache = set(), {}
    for stream in _reader.unit_streams(units, cache, skip):
        found.update((t[2][0], t[2][1], t[1]) for t in stream if t[0] == "id" and t[1] in NAMES)
    return found


def check(paths, rel_to=None, units=(), skip=()):
    found = set()
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found |= {(path, line, name) for line, name in findings(text)}
    return _reader.report(found | unit_findings(units, set(skip)), message, rel_to)


def self_test():
    return _reader.self_test("spawn-check", "spawn", check)


def main(argv):
    return _reader.run_checker(argv, __doc__, HELPER, check, self_test)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
