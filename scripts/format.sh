#!/usr/bin/env bash
# clang-format (the tree's .clang-format) over every first-party C++ file that git tracks.
#   scripts/format.sh            rewrites the files in place
#   scripts/format.sh --check    changes nothing; lists each file that is not formatted and fails
# The planted cases under scripts/testdata are inputs of the lint's own self-tests and keep their
# layout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tool=${CLANG_FORMAT:-clang-format-16}
mapfile -t files < <(git ls-files -- apps libs tests tools bench cmake |
  grep -E '\.(cpp|hpp|h|cc|c|ipp|inc)$')
if [[ ${1:-} == --check ]]; then
  bad=0
  for chunk in $(seq 0 200 $((${#files[@]} - 1))); do
    if ! "$tool" --dry-run -Werror --ferror-limit=1 "${files[@]:chunk:200}" 2>"${TMPDIR:-/tmp}/format-check.$$"; then
      grep -o '^[^:]*:[0-9]*:[0-9]*: error' "${TMPDIR:-/tmp}/format-check.$$" | cut -d: -f1 | sort -u |
        sed 's/$/: not formatted (make format)/'
      bad=1
    fi
  done
  rm -f "${TMPDIR:-/tmp}/format-check.$$"
  exit $bad
fi
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 50 "$tool" -i
