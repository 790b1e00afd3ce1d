#!/usr/bin/env bash
# Runs the whole suite of a ThreadSanitizer build (`make tsan`) and fails on any report.
#   scripts/run-tsan.sh BUILD_DIR JOBS [ctest arguments...]
# Every instrumented process writes its reports to a file of its own under BUILD_DIR/tsan-reports
# (named after the executable and its pid): the agents, daemons and fakes the tests start would
# otherwise print them into a captured stderr that only a failing test shows. The test executables
# exit non-zero after a report as well, so the case that raced also fails in CTest's list.
set -uo pipefail
build=${1:?build folder}
jobs=${2:?number of parallel tests}
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
reports=$(cd "$build" && pwd)/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"

# suppressions: known false positives in libraries built without the sanitizer (tests/tsan.supp).
export TSAN_OPTIONS="log_path=$reports/report log_exe_name=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"

started=$(date +%s)
(cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 900 "$@")
status=$?
echo "suite ran in $(( $(date +%s) - started )) s"

shopt -s nullglob
files=("$reports"/report.*)
if ((${#files[@]})); then
  for f in "${files[@]}"; do
    echo "==== $(basename "$f")"
    cat "$f"
  done
  races=$(cat "${files[@]}" | grep -c '^WARNING: ThreadSanitizer' || true)
  echo "ThreadSanitizer: $races report(s) from ${#files[@]} process(es), in $reports" >&2
  status=1
fi
exit "$status"
