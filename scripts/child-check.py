#!/usr/bin/env python3
"""Refuses a process started anywhere but platform/child_process.cpp.

Every child of every process of the tree starts through platform::start_child (and the helpers
beside it), which hands the child its standard streams alone and never forks a process that runs
threads. So a call of fork, vfork, the exec family, posix_spawn, popen or system is refused
elsewhere, qualified or not. The names are read as tokens (scripts/co-return-check.py's reader):
comments and string literals are dropped first, and a name not called (std::system_error,
boost::system::error_code) is no finding. The few single-threaded programs that fork to copy
themselves, never to start another program, are listed below by file and name.

  child-check.py [--units UNITS.json] FILE...   print each finding; exit 1 if there is one
  child-check.py [--units UNITS.json] -         the same for the files named on standard input
  child-check.py --self-test run over the planted cases in scripts/testdata/child and compare the
                             findings whole with its expected.txt
"""
import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
HELPER = "apps/agent/src/platform/child_process.cpp"
NAMES = {"fork", "vfork", "execl", "execle", "execlp", "execv", "execve", "execvp", "execvpe",
         "fexecve", "posix_spawn", "posix_spawnp", "popen", "system"}
# Forks without exec: single-threaded programs that fork a copy of themselves (a test child that
# leaves a copy holding what it inherited, the benchmark's measuring process), and a test whose
# child only waits to be killed (async-signal-safe calls alone), for the /proc folder of a process
# that has ended.
ALLOWED = {("tests/support/fd_report/fd_report_testing.cpp", "fork"),
           ("libs/base/src/caller_files_test.cpp", "fork"),
           ("bench/model-intake/bench_model_intake.cpp", "fork")}
MESSAGE = "{}: start the child through platform::start_child (platform/child_process.hpp)"

_spec = importlib.util.spec_from_file_location("co_return_check",
                                               os.path.join(HERE, "co-return-check.py"))
_reader = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_reader)


def findings(text):
    """(line, name) of each call of a name of NAMES in a file as written."""
    toks = [t for t in _reader.tokens(text) if t[0] != "eod"]
    return sorted({(toks[k][2], toks[k][1]) for k in calls(toks)})


def calls(toks):
    """Indexes of the calls of a name of NAMES in a token list: the name followed by "(", unless
    it is a member reached with "." or "->"."""
    out = []
    for k, tok in enumerate(toks):
        if tok[0] != "id" or tok[1] not in NAMES:
            continue
        if k + 1 >= len(toks) or toks[k + 1][1] != "(":
            continue
        before = [t[1] for t in toks[max(0, k - 2):k]]
        if before[-1:] == ["."] or before == ["-", ">"]:
            continue
        out.append(k)
    return out


def unit_findings(units, skip):
    """{(file, line, name)} of the compiler's reading: the calls in the preprocessed text of the
    tree's own files, every macro expanded where it is used."""
    found, cache = set(), {}
    for stream in _reader.unit_streams(units, cache, skip):
        found.update((stream[k][2][0], stream[k][2][1], stream[k][1]) for k in calls(stream))
    return found


def check(paths, rel_to=None, units=(), skip=()):
    found = set()
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found |= {(path, line, word) for line, word in findings(text)}
    found |= unit_findings(units, set(skip))
    kept = set()
    for f in found:
        if rel_to:
            name = os.path.relpath(f[0], rel_to)
        elif os.path.isabs(f[0]):
            name = os.path.relpath(f[0], os.path.dirname(HERE))
        else:
            name = os.path.normpath(f[0])
        if (name, f[2]) not in ALLOWED:
            kept.add(f)
    return _reader.report(kept, MESSAGE.format, rel_to)


def self_test():
    return _reader.self_test("child-check", "child", check)


def main(argv):
    return _reader.run_checker(argv, __doc__, HELPER, check, self_test)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
