#!/usr/bin/env bash
# Runs the whole suite of a ThreadSanitizer build (`make tsan`) and fails on any report.
#   scripts/run-tsan.sh BUILD_DIR JOBS [ctest arguments...]
#   scripts/run-tsan.sh --self-test   counts the planted reports of scripts/testdata/tsan-reports,
#                                     then those of a planted SIGABRT and SIGILL (tsan-signals)
# Every instrumented process writes its reports to a file of its own under BUILD_DIR/tsan-reports
# (named after the executable and its pid): the agents, daemons and fakes the tests start would
# otherwise print them into a captured stderr that only a failing test shows. The test executables
# exit non-zero after a report as well, so the case that raced also fails in CTest's list.
#
# The summary counts every report: a race or other warning, and a process that died inside the
# sanitizer (a SEGV or other deadly signal, a failed CHECK, a FATAL error); a report file that
# holds none of these (a process cut short while writing) counts as one. ThreadSanitizer writes
# nothing for a process that dies of SIGABRT (a failed assertion, std::terminate) or SIGILL (a
# trap) unless it is asked to handle them (handle_abort, handle_sigill): without them such a child
# of a test, whose test may not look at how it died, would pass unseen.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The options of every instrumented process: the suite's and the self-test's.
# suppressions: known false positives in libraries built without the sanitizer (tests/tsan.supp).
tsan_options() {
  echo "log_path=$1/report log_exe_name=1 handle_abort=1 handle_sigill=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"
}

count_reports() {
  local f n total=0
  for f in "$@"; do
    n=$(grep -cE '^(==[^ ]*==)?(WARNING|ERROR|FATAL): ThreadSanitizer|ThreadSanitizer: CHECK failed' "$f")
    total=$((total + (n > 0 ? n : 1)))
  done
  echo "$total"
}

# The counter proves itself first. On its planted reports: two races in one file, a SEGV, a
# failed CHECK, a FATAL error, a file cut short, an ABRT and an ILL make eight. Then live: a
# program built with the sanitizer dies of SIGABRT and of SIGILL under the suite's options, and
# the two reports it leaves are counted.
self_test() {
  local planted=("$root"/scripts/testdata/tsan-reports/report.*)
  local got
  got=$(count_reports "${planted[@]}")
  if [[ $got != 8 ]]; then
    echo "run-tsan self-test failed: $got report(s) counted in the ${#planted[@]} planted files, 8 planted" >&2
    return 1
  fi
  local tmp
  tmp=$(mktemp -d)
  if ! "${CXX:-g++}" -fsanitize=thread -g -O1 "$root/scripts/testdata/tsan-signals/die.cpp" \
      -o "$tmp/die"; then
    echo "run-tsan self-test failed: the planted program does not build with ThreadSanitizer" >&2
    rm -rf "$tmp"
    return 1
  fi
  mkdir "$tmp/reports"
  local sig
  for sig in abort ill; do
    TSAN_OPTIONS=$(tsan_options "$tmp/reports") "$tmp/die" "$sig" 2>/dev/null
  done
  local files=("$tmp"/reports/report.*)
  [[ -e ${files[0]} ]] || files=()
  got=0
  ((${#files[@]})) && got=$(count_reports "${files[@]}")
  rm -rf "$tmp"
  if [[ $got != 2 ]]; then
    echo "run-tsan self-test failed: $got report(s) counted for a planted SIGABRT and SIGILL, 2 planted" >&2
    return 1
  fi
  echo "run-tsan self-test: 8 planted reports in ${#planted[@]} files; a SIGABRT and a SIGILL reported" >&2
}
if [[ ${1:-} == --self-test ]]; then
  self_test
  exit
fi
self_test || exit 1

build=${1:?build folder}
jobs=${2:?number of parallel tests}
shift 2
reports=$(cd "$build" && pwd)/tsan-reports
rm -rf "$reports"
mkdir -p "$reports"

TSAN_OPTIONS=$(tsan_options "$reports")
export TSAN_OPTIONS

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
  echo "ThreadSanitizer: $(count_reports "${files[@]}") report(s) from ${#files[@]} process(es), in $reports" >&2
  status=1
fi
exit "$status"
