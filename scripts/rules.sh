#!/usr/bin/env bash
# The tree's own rules, each read from what the tools read rather than from spellings: the
# modules' layers (scripts/layer-check.py), every task started through base::spawn
# (scripts/spawn-check.py), no `co_return co_await` (scripts/co-return-check.py) and every
# child started through the platform's one spawn helper (scripts/child-check.py). Not the
# format check nor clang-tidy (scripts/lint.sh). Any finding fails.
#   scripts/rules.sh [BUILD_DIR]    a configured tree (default build/lint; `make rules`
#                                   configures it); nothing is built
#   JOBS=N                          units preprocessed at once (default: all cores)
# Each checker proves itself first on its planted cases (scripts/testdata). Then CMake writes its
# own target graph and codemodel of the tree (a reconfigure, about a second), the compiler
# preprocesses every unit of its compile database, the fuzzers' among them (scripts/read-units.py:
# about 80 s of CPU, no compiling), and the checkers read that: the layers from CMake's links and
# the includes the compiler followed, the other two from the preprocessed text of each unit, as
# well as from every C++ file of the tree as written (the bodies of macros, whatever uses them).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build/lint}
jobs=${JOBS:-$(nproc)}
status=0

for check in layer-check spawn-check co-return-check child-check; do
  if ! scripts/$check.py --self-test; then
    status=1
  fi
done

# CMake's own graph of the targets (each link with its kind) and its codemodel (where each
# target is declared), for the floors.
mkdir -p "$build/.cmake/api/v1/query"
touch "$build/.cmake/api/v1/query/codemodel-v2"
printf 'set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n' \
  >"$build/CMakeGraphVizOptions.cmake"
cmake --graphviz="$build/targets.dot" "$build" >/dev/null

started=$(date +%s)
JOBS=$jobs scripts/read-units.py "$build" "$build/units.json"
echo "rules: $(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["units"]))' \
  "$build/units.json") units preprocessed in $(( $(date +%s) - started )) s, $jobs at once" >&2

if ! scripts/layer-check.py "$build" "$build/units.json" apps/agent/src; then
  status=1
fi

# Every C++ file of the tree as written, whatever its kind (an .ipp or .inc is C++ too).
find apps libs tests tools bench -name node_modules -prune -o -type f \( -name '*.cpp' -o \
    -name '*.cc' -o -name '*.cxx' -o -name '*.hpp' -o -name '*.hh' -o -name '*.h' -o \
    -name '*.ipp' -o -name '*.inc' -o -name '*.tpp' \) -print | sort >"$build/rules-files.txt"
# GCC 12 can destroy the operand of `co_return co_await` twice; the awaited value goes into a
# local first (cmake/Toolchain.cmake).
if ! scripts/co-return-check.py --units "$build/units.json" - <"$build/rules-files.txt"; then
  status=1
fi
# Every task starts through base::spawn, whose executor parameter admits only a strand or a lane
# (libs/base/include/base/spawn.hpp): asio::co_spawn, or Asio's pieces of it, anywhere else is
# refused, however it is spelled.
if ! scripts/spawn-check.py --units "$build/units.json" - <"$build/rules-files.txt"; then
  status=1
fi
# Every child process starts through platform::start_child, which hands it its standard streams
# alone and never forks a process that runs threads: fork, exec*, posix_spawn, popen and system
# are refused anywhere else.
if ! scripts/child-check.py --units "$build/units.json" - <"$build/rules-files.txt"; then
  status=1
fi
exit $status
