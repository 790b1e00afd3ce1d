#!/usr/bin/env python3
"""Refuses a coroutine that returns an awaited value directly.

GCC 12 can destroy the operand of `co_return co_await x;` twice for some types, so a coroutine
awaits into a local and returns the local. The check reads tokens, not lines: comments and
string literals are dropped first, so a comment or a line break between the two words, a
`case N:` label before them, a macro (continued over several lines or not) or an await deeper in
the returned expression (`co_return f(co_await x);`) are all seen. A `co_await` inside a lambda
that the returned expression builds belongs to that lambda's own coroutine and is not counted.

  co-return-check.py FILE...     print each finding; exit 1 if there is one
  co-return-check.py --self-test run over the planted cases in scripts/testdata/co-return and
                                 compare the findings whole with its expected.txt
"""
import os
import re
import sys

MESSAGE = "co_return co_await: await into a local, then co_return the local"
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
RAW_PREFIXES = {"R", "LR", "uR", "UR", "u8R"}
CHAR_PREFIXES = {"L", "u", "U", "u8"}


def tokens(text):
    """Yields (kind, text, line, in_directive): kind is "id", "lit" (a string, character or
    number) or "p" (one punctuation character); a directive ends with ("eod", "", line, True)."""
    i, n, line = 0, len(text), 1
    directive = False
    at_line_start = True
    while i < n:
        c = text[i]
        if c == "\\" and text.startswith("\n", i + 1):  # a line splice
            i, line = i + 2, line + 1
            continue
        if c == "\n":
            if directive:
                yield ("eod", "", line, True)
                directive = False
            i, line, at_line_start = i + 1, line + 1, True
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if text.startswith("//", i):
            # A line comment runs to the end of the line, and on past any splice.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and text.startswith("\n", i + 1):
                    line += 1
                    i += 1
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c == "#" and at_line_start:
            directive = True
            at_line_start = False
            i += 1
            continue
        at_line_start = False
        m = IDENT.match(text, i)
        if m:
            word = m.group()
            j = m.end()
            if word in RAW_PREFIXES and text.startswith('"', j):
                open_paren = text.find("(", j)
                delim = text[j + 1:open_paren] if open_paren >= 0 else ""
                end = text.find(")" + delim + '"', open_paren)
                end = n if open_paren < 0 or end < 0 else end + len(delim) + 2
                yield ("lit", '""', line, directive)
                line += text.count("\n", i, end)
                i = end
                continue
            if word in CHAR_PREFIXES and j < n and text[j] in "\"'":
                i = j  # the literal itself follows
                continue
            yield ("id", word, line, directive)
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            # A number, with its digit separators (1'000) and exponent signs.
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] in "_.'" or
                             (text[j] in "+-" and text[j - 1] in "eEpP")):
                j += 1
            yield ("lit", "0", line, directive)
            i = j
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            yield ("lit", '""', line, directive)
            i = j + 1
            continue
        yield ("p", c, line, directive)
        i += 1
    if directive:
        yield ("eod", "", line, True)


def findings(text):
    """The lines of the statements that co_return an expression holding a co_await."""
    toks = list(tokens(text))
    out = []
    for k, (kind, word, line, in_directive) in enumerate(toks):
        if kind != "id" or word != "co_return":
            continue
        # The statement runs to its ";" (or, in a macro, to the end of the directive), or to the
        # bracket that closes around it.
        depth = 0
        lambda_at = None  # the depth of a lambda's introducer, until its body
        j = k + 1
        while j < len(toks):
            tkind, t, _, _ = toks[j]
            if tkind == "eod":
                if in_directive:
                    break
            elif tkind == "id" and t == "co_await":
                out.append(line)
                break
            elif tkind == "p" and t == "{" and lambda_at == depth:
                j = _matching(toks, j)
                lambda_at = None
            elif tkind == "p" and t in "([{":
                if t == "[" and lambda_at is None and _starts_lambda(toks[j - 1]):
                    lambda_at = depth
                depth += 1
            elif tkind == "p" and t in ")]}":
                if depth == 0:
                    break
                depth -= 1
            elif tkind == "p" and t == ";" and depth == 0:
                break
            j += 1
    return out


def _starts_lambda(prev):
    """A "[" after anything but the end of an operand opens a lambda, not a subscript."""
    kind, t = prev[0], prev[1]
    if kind == "lit" or (kind == "id" and t not in ("co_return", "return", "co_await", "co_yield")):
        return False
    return not (kind == "p" and t in ")]")


def _matching(toks, j):
    depth = 0
    while j < len(toks):
        kind, t = toks[j][0], toks[j][1]
        if kind == "p" and t in "([{":
            depth += 1
        elif kind == "p" and t in ")]}":
            depth -= 1
            if depth == 0:
                return j
        j += 1
    return j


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
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", "co-return")
    cases = sorted(os.path.join(here, f) for f in os.listdir(here) if f.endswith((".cpp", ".hpp")))
    got = check(cases, rel_to=here)
    with open(os.path.join(here, "expected.txt"), encoding="utf-8") as f:
        want = [l.rstrip("\n") for l in f if l.strip()]
    if got == want:
        print(f"co-return-check self-test: {len(want)} planted findings, {len(cases)} files",
              file=sys.stderr)
        return 0
    print("co-return-check self-test failed", file=sys.stderr)
    for l in want:
        if l not in got:
            print(f"  missed:     {l}", file=sys.stderr)
    for l in got:
        if l not in want:
            print(f"  unexpected: {l}", file=sys.stderr)
    return 1


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    lines = check(argv[1:])
    for l in lines:
        print(l)
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
