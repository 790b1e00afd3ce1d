#!/usr/bin/env python3
"""Refuses a coroutine that returns an awaited value directly.

GCC 12 can destroy the operand of `co_return co_await x;` twice for some types, so a coroutine
awaits into a local and returns the local. The check reads tokens, not lines, as the compiler
does: line splices are joined first (also inside a word: `co_re\\` + newline + `turn`), comments
and string literals are dropped, and the macros of the file and of the headers named on the
command line are expanded where they are used, so that `co_return` and `co_await` brought
together through macros (`#define RET(x) co_return x` used as `RET(co_await f())`, `#define AWAIT
co_await`, `#define CO_RETURN co_return`, a `##` paste) are seen at the line of the use. A
comment or a line break between the two words, a `case N:` label before them, a macro body that
holds both (continued over several lines or not) or an await deeper in the returned expression
(`co_return f(co_await x);`) are seen too. A `co_await` inside a lambda that the returned
expression builds belongs to that lambda's own coroutine and is not counted.

A macro of a header counts in every file of the run (without regard to #include or #undef: a
wider reading finds more, never less); a file's own definition of a name comes first. The files
are C++ whatever their kind (.ipp and .inc too).

That reading of the sources sees the bodies of macros whether or not anything uses them; the
compiler's reading of each unit (scripts/read-units.py, --units) sees the rest: the text of the
tree's own files as the compiler preprocessed it, every macro expanded where it is used, those
of system headers among them (`BOOST_PP_CAT(co_, return) co_await x;`), in whatever file the unit
includes. A statement is refused if either reading finds it.

  co-return-check.py [--units UNITS.json] FILE...  print each finding; exit 1 if there is one
  co-return-check.py [--units UNITS.json] -        the same for the files named on standard
                                                   input, one a line (one run sees the macros of
                                                   every header, however long the list)
  co-return-check.py --self-test                   run over the planted cases in
                                                   scripts/testdata/co-return, as files and as
                                                   units that the compiler preprocesses, and
                                                   compare the findings whole with expected.txt
"""
import importlib.util
import json
import os
import re
import sys

MESSAGE = "co_return co_await: await into a local, then co_return the local"
IDENT = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
RAW_PREFIXES = {"R", "LR", "uR", "UR", "u8R"}
CHAR_PREFIXES = {"L", "u", "U", "u8"}


SPLICE = re.compile(r"\\[ \t]*\r?\n")


def splice(text):
    """Joins the lines that end in a backslash, as the compiler does before anything else; also
    gives the line of the original text that each character of the joined one came from."""
    out, line_of = [], []
    pos, line = 0, 1
    for m in SPLICE.finditer(text):
        chunk = text[pos:m.start()]
        for c in chunk:
            out.append(c)
            line_of.append(line)
            if c == "\n":
                line += 1
        line += 1
        pos = m.end()
    for c in text[pos:]:
        out.append(c)
        line_of.append(line)
        if c == "\n":
            line += 1
    line_of.append(line)  # the end of the text
    return "".join(out), line_of


def tokens(text):
    """Yields (kind, text, line, in_directive, spaced): kind is "id", "lit" (a string, character
    or number) or "p" (one punctuation character); spaced tells that white space or a comment
    comes before it; a directive ends with ("eod", "", line, True, True). Lines are those of the
    text before its splices were joined."""
    text, line_of = splice(text)
    i, n = 0, len(text)
    directive = False
    at_line_start = True
    spaced = True
    while i < n:
        c = text[i]
        line = line_of[i]
        if c == "\n":
            if directive:
                yield ("eod", "", line, True, True)
                directive = False
            i, at_line_start, spaced = i + 1, True, True
            continue
        if c in " \t\r\f\v":
            i, spaced = i + 1, True
            continue
        if text.startswith("//", i):
            end = text.find("\n", i)
            i, spaced = (n if end < 0 else end), True
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i, spaced = (n if end < 0 else end + 2), True
            continue
        if c == "#" and at_line_start:
            directive = True
            at_line_start = False
            i, spaced = i + 1, True
            continue
        at_line_start = False
        was_spaced, spaced = spaced, False
        m = IDENT.match(text, i)
        if m:
            word = m.group()
            j = m.end()
            if word in RAW_PREFIXES and text.startswith('"', j):
                open_paren = text.find("(", j)
                delim = text[j + 1:open_paren] if open_paren >= 0 else ""
                end = text.find(")" + delim + '"', open_paren)
                end = n if open_paren < 0 or end < 0 else end + len(delim) + 2
                yield ("lit", '""', line, directive, was_spaced)
                i = end
                continue
            if word in CHAR_PREFIXES and j < n and text[j] in "\"'":
                i = j  # the literal itself follows
                spaced = was_spaced
                continue
            yield ("id", word, line, directive, was_spaced)
            i = j
            continue
        if c.isdigit() or (c == "." and i + 1 < n and text[i + 1].isdigit()):
            # A number, with its digit separators (1'000) and exponent signs.
            j = i + 1
            while j < n and (text[j].isalnum() or text[j] in "_.'" or
                             (text[j] in "+-" and text[j - 1] in "eEpP")):
                j += 1
            yield ("lit", "0", line, directive, was_spaced)
            i = j
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            yield ("lit", '""', line, directive, was_spaced)
            i = j + 1
            continue
        yield ("p", c, line, directive, was_spaced)
        i += 1
    if directive:
        yield ("eod", "", line_of[n], True, True)


class Macro:
    """One #define: its parameters (None for an object-like macro), the name of the one that takes
    the rest of the arguments (`...` as __VA_ARGS__, or GNU's `args...`) and its body's tokens."""

    def __init__(self, params, rest, body):
        self.params, self.rest, self.body = params, rest, body


def definitions(toks):
    """The macros that the directives of a token list define, by name (the last one wins)."""
    out = {}
    k = 0
    while k < len(toks):
        if not (toks[k][3] and toks[k][0] == "id" and toks[k][1] == "define" and
                (k == 0 or toks[k - 1][0] == "eod" or not toks[k - 1][3])):
            k += 1
            continue
        end = k
        while end < len(toks) and toks[end][0] != "eod":
            end += 1
        d = toks[k + 1:end]
        k = end
        if not d or d[0][0] != "id":
            continue
        name, body = d[0][1], d[1:]
        params, rest = None, None
        if body and body[0][:2] == ("p", "(") and not body[0][4]:
            params, j = [], 1
            while j < len(body) and body[j][:2] != ("p", ")"):
                if body[j][0] == "id":
                    params.append(body[j][1])
                elif body[j][:2] == ("p", ".") and rest is None:
                    if body[j - 1][0] == "id":
                        rest = body[j - 1][1]
                    else:
                        rest = "__VA_ARGS__"
                        params.append(rest)
                j += 1
            body = body[j + 1:]
        out[name] = Macro(params, rest, [(t[0], t[1]) for t in body])
    return out


def expand(toks, macros, limit=100000):
    """The tokens outside directives with the macros expanded where they are used; each token of
    an expansion takes the line of the use. A macro is not expanded again inside its own
    expansion, as the compiler does not."""
    todo = [(t[0], t[1], t[2], frozenset()) for t in toks if not t[3]]
    todo.reverse()  # popped from the end
    out = []
    while todo:
        kind, word, line, hidden = todo.pop()
        macro = macros.get(word) if kind == "id" and word not in hidden else None
        if macro is None or len(out) > limit:
            out.append((kind, word, line, False))
            continue
        if macro.params is None:
            body = macro.body
        else:
            if not todo or todo[-1][:2] != ("p", "("):
                out.append((kind, word, line, False))
                continue
            args, depth, cur = [], 0, []
            todo.pop()
            while todo:
                t = todo.pop()
                if t[0] == "p" and t[1] in "([{":
                    depth += 1
                elif t[0] == "p" and t[1] in ")]}":
                    if depth == 0:
                        break
                    depth -= 1
                elif t[:2] == ("p", ",") and depth == 0:
                    args.append(cur)
                    cur = []
                    continue
                cur.append((t[0], t[1]))
            args.append(cur)
            body = _substitute(macro, args)
        hide = hidden | {word}
        for t in reversed(body):
            todo.append((t[0], t[1], line, hide))
    return out


def _substitute(macro, args):
    named = dict(zip(macro.params, args))
    if macro.rest is not None:
        rest = []
        for n, a in enumerate(args[len(macro.params) - 1:]):
            if n:
                rest.append(("p", ","))
            rest.extend(a)
        named[macro.rest] = rest
    out = []
    body = macro.body
    k = 0
    while k < len(body):
        t = body[k]
        if t == ("p", "#") and k + 1 < len(body) and body[k + 1] == ("p", "#"):
            # A paste: the last token so far and the first of what follows become one.
            k += 2
            right = named.get(body[k][1], [body[k]]) if k < len(body) else []
            left = out.pop() if out else ("p", "")
            glued = left[1] + (right[0][1] if right else "")
            out.append(("id" if IDENT.fullmatch(glued) else left[0], glued))
            out.extend(right[1:])
            k += 1
            continue
        if t == ("p", "#") and k + 1 < len(body) and body[k + 1][1] in named:
            out.append(("lit", '""'))
            k += 2
            continue
        if t[0] == "id" and t[1] in named:
            out.extend(named[t[1]])
        else:
            out.append(t)
        k += 1
    return out


def findings(text, macros=None):
    """The lines of the statements that co_return an expression holding a co_await: in the
    bodies of the macros as written, and in the code with its macros expanded."""
    toks = list(tokens(text))
    known = dict(macros or {})
    known.update(definitions(toks))
    found = _statements([t[:4] for t in toks if t[3]]) + _statements(expand(toks, known))
    return sorted(set(found))


def _statements(toks):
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
            tkind, t = toks[j][0], toks[j][1]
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


# The file kinds the source reading takes: a header or an implementation file included by a
# source is C++ whatever its name.
KINDS = (".cpp", ".cc", ".cxx", ".hpp", ".hh", ".h", ".ipp", ".inc", ".tpp")


def source_findings(paths):
    """{(path, line)} of the source reading: each file's text, with its own macros and those of
    the headers named beside it."""
    texts = {}
    for path in paths:
        with open(path, encoding="utf-8", errors="replace") as f:
            texts[path] = f.read()
    shared = {}
    for path in paths:
        if not path.endswith((".cpp", ".cc", ".cxx")):
            shared.update(definitions(list(tokens(texts[path]))))
    return {(path, line) for path in paths for line in findings(texts[path], shared)}


def unit_streams(units, cache, skip=()):
    """Per unit of the compiler's reading (scripts/read-units.py), the tokens of the tree's own
    pieces in the order the compiler reads them, each with its (file, line); a piece of another
    file than the one before starts a new statement. Files in skip are left out."""
    for unit in units:
        stream, last = [], None
        for piece in unit["pieces"]:
            file, lines, text = piece
            if file in skip:
                continue
            if last is not None and file != last:
                stream.append(("p", ";", None, False))
            key = (file, tuple(lines), text)
            if key not in cache:
                cache[key] = [(k, w, (file, lines[min(l, len(lines)) - 1]), False)
                              for k, w, l, d, _ in tokens(text) if not d]
            stream.extend(cache[key])
            last = file
        yield stream


def unit_findings(units):
    """{(file, line)} of the compiler's reading: statements in the preprocessed text."""
    found, cache = set(), {}
    for stream in unit_streams(units, cache):
        found.update(l for l in _statements(stream) if l is not None)
    return found


def report(found, message, rel_to=None):
    """The findings as lines, one per place, in the order of files and lines; found holds
    (path, line) or (path, line, name) and message is a text or a function of the name."""
    places = {}
    for f in found:
        name = os.path.relpath(f[0], rel_to) if rel_to or os.path.isabs(f[0]) else f[0]
        places.setdefault((name, f[1]), f[2] if len(f) > 2 else None)
    return [f"{name}:{line}: {message(what) if callable(message) else message}"
            for (name, line), what in sorted(places.items())]


def check(paths, rel_to=None, units=()):
    return report(source_findings(list(paths)) | unit_findings(units), MESSAGE, rel_to)


def planted_units(here, jobs=None):
    """The compiler's reading of the planted sources of a testdata folder: each .cpp there is a
    unit of its own, compiled with the folder and libs/base/include on the include path."""
    spec = importlib.util.spec_from_file_location(
        "read_units", os.path.join(os.path.dirname(os.path.abspath(__file__)), "read-units.py"))
    reader = importlib.util.module_from_spec(spec)
    sys.modules["read_units"] = reader  # its workers find their function by the module's name
    spec.loader.exec_module(reader)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    entries = [{"directory": here, "file": f,
                "arguments": ["g++", "-std=c++2b", "-I", here, "-I",
                              os.path.join(root, "libs", "base", "include"), "-c", f,
                              "-o", "CMakeFiles/planted.dir/" + f + ".o"]}
               for f in sorted(os.listdir(here)) if f.endswith(".cpp")]
    return reader.read_units(entries, here, [], jobs)


def self_test(title="co-return-check", folder="co-return", check_files=None):
    """Runs a checker over its planted cases in scripts/testdata/<folder>, read both as sources
    and by the compiler, and compares the findings whole with the folder's expected.txt
    (spawn-check.py shares it)."""
    here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "testdata", folder)
    cases = sorted(os.path.join(here, f) for f in os.listdir(here) if f.endswith(KINDS))
    try:
        units = planted_units(here)
    except RuntimeError as e:
        print(f"{title} self-test: the planted sources do not preprocess:\n{e}", file=sys.stderr)
        return 1
    got = (check_files or check)(cases, rel_to=here, units=units)
    with open(os.path.join(here, "expected.txt"), encoding="utf-8") as f:
        want = [l.rstrip("\n") for l in f if l.strip()]
    if got == want:
        print(f"{title} self-test: {len(want)} planted findings, {len(cases)} files",
              file=sys.stderr)
        return 0
    print(f"{title} self-test failed", file=sys.stderr)
    for l in want:
        if l not in got:
            print(f"  missed:     {l}", file=sys.stderr)
    for l in got:
        if l not in want:
            print(f"  unexpected: {l}", file=sys.stderr)
    return 1


def run_checker(argv, doc, helper, check, self_test):
    """The command line of a checker that reads files and units and leaves out its helper's own
    file: --self-test, or [--units UNITS.json] FILE... / -; each finding printed, exit 1 if any."""
    if argv[1:] == ["--self-test"]:
        return self_test()
    parsed = read_arguments(argv)
    if parsed is None:
        print(doc, file=sys.stderr)
        return 2
    paths, units = parsed
    helper = os.path.abspath(helper)
    lines = check([p for p in paths if os.path.abspath(p) != helper], units=units, skip={helper})
    for l in lines:
        print(l)
    return 1 if lines else 0


def read_arguments(argv):
    """(files, units) from [--units UNITS.json] FILE... or -; None on a bad command line."""
    args, units = list(argv[1:]), []
    if args[:1] == ["--units"]:
        if len(args) < 2:
            return None
        with open(args[1], encoding="utf-8") as f:
            units = json.load(f)["units"]
        args = args[2:]
    if args == ["-"]:
        args = [l.rstrip("\n") for l in sys.stdin if l.strip()]
    return args, units


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    parsed = read_arguments(argv)
    if parsed is None:
        print(__doc__, file=sys.stderr)
        return 2
    lines = check(parsed[0], units=parsed[1])
    for l in lines:
        print(l)
    return 1 if lines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
