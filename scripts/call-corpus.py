#!/usr/bin/env python3
"""Compares two call corpora (folders written by tests run with AGENT_CALL_CORPUS set).

Each test's file holds the frames its clients sent and read and the calls it made through the
router. What differs from run to run by nature (ids minted at the call, times, temporary folders,
ports, process ids) is replaced by a name that keeps which values were equal; the frames of each
stream are then compared in order, the streams of a test as a set. Prints the count of frames
compared and every test whose frames differ; exits 1 if any does.

  scripts/call-corpus.py BEFORE AFTER        compare
  scripts/call-corpus.py BEFORE AFTER --noise AGAIN...
                                             leave out the tests whose frames differ between
                                             BEFORE and AGAIN, a second run of the same build
                                             (their events depend on timing)
  scripts/call-corpus.py --show FILE         one file as it is compared
"""
import os
import re
import sys

PATTERNS = [
    # Temporary folders and files.
    ("tmp", re.compile(r"/tmp/[A-Za-z0-9._-]+")),
    ("path", re.compile(r"/(?:work|root|home)/[^\"\s,}\]]*")),
    # RFC 3339 times and dates in file names.
    ("time", re.compile(r"\d{4}-\d\d-\d\d[T ]\d\d[:-]\d\d[:-]\d\d(?:\.\d+)?(?:Z|[+-]\d\d[:-]\d\d)?")),
    ("ulid", re.compile(r"\b(?:[0-9A-HJKMNP-TV-Z]{26}|[0-9a-hjkmnp-tv-z]{26})\b")),
    ("pid", re.compile(r"(?<=\"pid\":)\d+|(?<=agent_db_)\d+")),
    ("uuid", re.compile(r"\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b")),
    # The size of the agent's own log tail in a capture, whose lines carry times and ids.
    ("tailsize", re.compile(r"(?<=\"bytes\":)\d+(?=,\"path\":\"agent-tail\.log\")")),
    ("hex", re.compile(r"\b[0-9a-f]{32,128}\b")),
    ("port", re.compile(r"(?<=127\.0\.0\.1:)\d+|(?<=localhost:)\d+|(?<=\"port\":)\d+|(?<=\]:)\d+|(?<=%3A)\d+")),
    ("tmpname", re.compile(r"\.\d+-\d+-[0-9a-f]{8}\.tmp|agent-[A-Za-z0-9]{6}")),
    # Whether the build's checkout had uncommitted changes.
    ("dirty", re.compile(r"(?<=\"dirty\":)(?:true|false)")),
    # What the slicing engine measured of itself.
    ("measure", re.compile(r"(?<=\"engine_seconds\":)[\d.e-]+|(?<=\"engine_peak_rss_kib\":)\d+")),
    # Epoch seconds and milliseconds.
    ("epoch", re.compile(r"(?<![\d.])1[6-9]\d{8}(?:\d{3})?(?:\.\d+)?(?![\d.])")),
]
EXTRA = []  # (name, regex) pairs added with --normalize NAME=REGEX
# Values whose equality to one another is itself timing: two events in one second or in two.
PLAIN = {"time", "epoch", "tailsize"}


def normalize(text, seen):
    for name, pattern in PATTERNS + EXTRA:
        def repl(m, name=name):
            if name in PLAIN:
                return "<%s>" % name
            key = (name, m.group(0))
            if key not in seen:
                seen[key] = "<%s%d>" % (name, sum(1 for k in seen if k[0] == name) + 1)
            return seen[key]
        text = pattern.sub(repl, text)
    return text


def streams(path):
    """The normalised lines of a file, by stream, each stream's lines in order."""
    out = {}
    with open(path, "rb") as f:
        for raw in f:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            kind, _, rest = line.partition(" ")
            stream, _, text = rest.partition(" ")
            out.setdefault(stream, []).append((kind, text))
    result = []
    for stream, lines in out.items():
        seen = {}
        result.append(tuple(kind + " " + normalize(text, seen) for kind, text in lines))
    return sorted(result)


def frames(path):
    return sum(len(s) for s in streams(path))


def main(argv):
    args = argv[1:]
    while args and args[0] == "--normalize":
        name, _, regex = args[1].partition("=")
        EXTRA.append((name, re.compile(regex)))
        args = args[2:]
    if args and args[0] == "--show":
        for s in streams(args[1]):
            print("--- stream")
            for line in s:
                print(line[:400])
        return 0
    before, after = args[0], args[1]
    noisy = set()
    rest = args[2:]
    if rest and rest[0] == "--noise":
        for again in rest[1:]:
            for name in sorted(set(os.listdir(before)) | set(os.listdir(again))):
                a, b = os.path.join(before, name), os.path.join(again, name)
                if not (os.path.exists(a) and os.path.exists(b)) or streams(a) != streams(b):
                    noisy.add(name)
        print("%d tests left out: their frames differ between two runs of one build" % len(noisy))
        for name in sorted(noisy):
            print("  " + name)
    names = sorted((set(os.listdir(before)) | set(os.listdir(after))) - noisy)
    total = 0
    differ = []
    for name in names:
        a = os.path.join(before, name)
        b = os.path.join(after, name)
        if not os.path.exists(a) or not os.path.exists(b):
            differ.append((name, "only in " + (before if os.path.exists(a) else after)))
            continue
        sa, sb = streams(a), streams(b)
        total += sum(len(s) for s in sa)
        if sa != sb:
            first = ""
            flat_a = [l for s in sa for l in s]
            flat_b = [l for s in sb for l in s]
            for x, y in zip(flat_a, flat_b):
                if x != y:
                    at = next((i for i, (c, d) in enumerate(zip(x, y)) if c != d),
                              min(len(x), len(y)))
                    lo = max(0, at - 120)
                    first = "\n    before: %s\n    after:  %s" % (x[:40] + " ... " + x[lo:at + 80],
                                                                y[:40] + " ... " + y[lo:at + 80])
                    break
            else:
                first = "\n    %d frames before, %d after" % (len(flat_a), len(flat_b))
            differ.append((name, first))
    print("%d tests, %d frames compared, %d tests differ" % (len(names), total, len(differ)))
    for name, why in differ:
        print("  " + name + ": " + why)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
