#!/usr/bin/env bash
# The tree's own rules, then clang-tidy (the checks in .clang-tidy) over every first-party source
# of a configured build. Any finding fails.
#   scripts/lint.sh [BUILD_DIR]      BUILD_DIR holds compile_commands.json (default build/lint)
#   JOBS=N                           clang-tidy processes at once (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/lint}
jobs=${JOBS:-$(nproc)}
status=0

# Every C++ file as clang-format lays it out (.clang-format; `make format` rewrites them).
if ! scripts/format.sh --check; then
  status=1
fi

# GCC 12 can destroy the operand of `co_return co_await` twice; the awaited value goes into a
# local first (cmake/Toolchain.cmake). The checker proves itself on its planted cases first
# (scripts/testdata/co-return, outside the folders scanned here).
if ! scripts/co-return-check.py --self-test; then
  status=1
fi
if ! find apps libs tests tools bench -name '*.cpp' -o -name '*.hpp' | sort |
    scripts/co-return-check.py -; then
  status=1
fi

# The modules' layers: a file includes headers only of the modules its target links
# (apps/agent/CMakeLists.txt, as the configured build lists them in agent-layers.txt). The checker
# proves itself on its planted tree first (scripts/testdata/layers).
if ! scripts/layer-check.py --self-test; then
  status=1
fi
if ! scripts/layer-check.py "$build" apps/agent/src; then
  status=1
fi

# Every task starts through base::spawn, whose executor parameter admits only a strand or a lane
# (libs/base/include/base/spawn.hpp): asio::co_spawn anywhere else is refused, however it is
# spelled. The checker proves itself on its planted cases first (scripts/testdata/spawn).
if ! scripts/spawn-check.py --self-test; then
  status=1
fi
if ! find apps libs tests tools bench -name '*.cpp' -o -name '*.hpp' | sort |
    xargs scripts/spawn-check.py; then
  status=1
fi

# Every child process starts through platform::start_child, which hands it its standard streams
# alone and never forks a process that runs threads: fork, exec*, posix_spawn, popen and system
# are refused anywhere else. The checker proves itself on its planted cases first
# (scripts/testdata/child).
if ! scripts/child-check.py --self-test; then
  status=1
fi
if ! find apps libs tests tools bench -name '*.cpp' -o -name '*.hpp' | sort |
    xargs scripts/child-check.py; then
  status=1
fi

# clang-tidy 16 is the first Debian version that reads GCC 12's <expected> (with the concepts
# level GCC's library asks for); GCC's precompiled header is replaced by the header it is made of.
# Compiler warnings are GCC's business in the build (-w). Clang reads Beast 1.81's constrained
# friend declaration of the TLS stream's teardown and its definition as two functions, and finds
# every call ambiguous; without Asio's concepts they are one.
args=(-p "$build" --quiet
  --extra-arg=-std=c++2b
  --extra-arg=-U__cpp_concepts --extra-arg=-D__cpp_concepts=202002L
  --extra-arg=-include --extra-arg="$root/cmake/pch.hpp"
  --extra-arg=-DBOOST_ASIO_DISABLE_CONCEPTS
  --extra-arg=-w)

# The sources, or the unity batches that include them (a batched tree parses the heavy headers
# once per batch, not once per file); not the other generated files.
python3 - "$build/compile_commands.json" "$root" "$(cd "$build" && pwd)" >"$build/lint-files.txt" <<'PY'
import json, sys
root, build = sys.argv[2] + "/", sys.argv[3] + "/"
files = sorted({e["file"] for e in json.load(open(sys.argv[1]))})
ours = [f for f in files
        if (f.startswith(build) and "_unity/batch_" in f) or
        (f.startswith(root) and not f.startswith(build) and
         f[len(root):].split("/")[0] in ("apps", "libs", "tests", "tools", "bench"))]
# The agent's own code first: its findings come back before the tests'. Test code beside the
# agent's is named so: the tests *_test.cpp, what they share *_testing.hpp and *_testing.cpp.
is_test = lambda f: (f.endswith(("_test.cpp", "_testing.cpp")) or "tests_unity/" in f or
                     any(d in f[len(root):].split("/") for d in ("tests", "bench")))
for f in sorted(ours, key=is_test):
    print(f)
PY

echo "clang-tidy: $(wc -l <"$build/lint-files.txt") files, $jobs at once" >&2
# One file's findings are printed together, never interleaved with another's.
if ! xargs -a "$build/lint-files.txt" -P "$jobs" -n 1 bash -c '
    out=$(clang-tidy-16 "$@" 2>&1) && exit 0
    printf "%s\n" "$out" | grep -v "warnings\? generated\.$\|^Suppressed [0-9]* warnings\|^Use -header-filter\|^[0-9]* warnings\? treated as errors"
    exit 1' _ "${args[@]}" 2>&1; then
  status=1
fi
exit $status
