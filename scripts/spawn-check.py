#!/usr/bin/env python3
"""Refuses asio::co_spawn outside base/spawn.hpp.

A task started on the bare io context, rather than on a strand or a lane, has the branches of its
awaitable operators cancel each other from different threads (libs/base/include/base/runtime.hpp).
base::spawn takes only a strand or a lane, by the type of its parameter; so the one thing to see
here is the name co_spawn itself, however it is reached: qualified or not, through a using
declaration or a namespace alias, in a macro, split by a line splice, pasted with ##, or its
header included. The check reads tokens (scripts/co-return-check.py's reader): comments and
string literals are dropped first, so a comment that names co_spawn is no finding.

  spawn-check.py FILE...     print each finding; exit 1 if there is one
  spawn-check.py --self-test run over the planted cases in scripts/testdata/spawn and compare the
                             findings whole with its expected.txt
"""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = "libs/base/include/base/spawn.hpp"
MESSAGE = "co_spawn: start the task with base::spawn (base/spawn.hpp) on a strand or a lane"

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
    """The lines that name co_spawn, or paste it together with ##."""
    toks = [t for t in _reader.tokens(unsplice(text)) if t[0] != "eod"]
    out = []
    for k, (kind, word, line, *_) in enumerate(toks):
        if kind != "id":
            continue
        if word == "co_spawn":
            out.append(line)
            continue
        # a ## b (## c ...): the name the pasted pieces make.
        pasted, j = word, k
        while (j + 3 < len(toks) and toks[j + 1][1] == "#" and toks[j + 2][1] == "#" and
               toks[j + 3][0] == "id"):
            pasted += toks[j + 3][1]
            j += 3
        if j > k and pasted == "co_spawn" and (k < 2 or toks[k - 1][1] != "#"):
            out.append(line)
    return sorted(set(out))


def check(paths, rel_to=None):
    lines = []
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        name = os.path.relpath(path, rel_to) if rel_to else path
        for line in findings(text):
            lines.append(f"{name}:{line}: {MESSAGE}")
    return lines


def self_test():
    return _reader.self_test("spawn-check", "spawn", check)


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    lines = check(p for p in argv[1:] if os.path.normpath(p) != HELPER)
    for l in lines:
        print(l)
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
