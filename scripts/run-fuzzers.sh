#!/usr/bin/env bash
# Runs every fuzzer of a fuzz tree (`make fuzz`) on its seed corpus for a few seconds each; any
# crash, time-out, leak or memory blow-up fails the run.
#   scripts/run-fuzzers.sh BUILD_DIR [SECONDS [NAME_REGEX]]
# The fuzzers are those listed in BUILD_DIR/fuzzers.tsv (cmake/Helpers.cmake, agent_fuzzer). New
# inputs go to a scratch corpus per fuzzer under BUILD_DIR/fuzz-runs, never into the seed folders
# of the tree; a failing input is kept there as <name>-crash-..., with the fuzzer's log beside it.
# FUZZ_JOBS fuzzers run at once (default 1).
set -uo pipefail
build=${1:?build folder}
seconds=${2:-10}
only=${3:-}
jobs=${FUZZ_JOBS:-1}
list="$build/fuzzers.tsv"
[[ -f "$list" ]] || { echo "no $list: configure a fuzz tree first (make fuzz)" >&2; exit 2; }
runs=$(cd "$build" && pwd)/fuzz-runs
# clang 16's runtime looks for a symbolizer of its own version only; any version reads the stacks.
if [[ -z "${ASAN_SYMBOLIZER_PATH:-}" ]] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
rm -rf "$runs"
mkdir -p "$runs"

run_one() {
  local name=$1 exe=$2 seeds=$3 dir="$runs/$1"
  mkdir -p "$dir/corpus"
  local started=$SECONDS
  # -timeout: one input that takes this long is a hang; -rss_limit_mb and -malloc_limit_mb: an
  # input that makes the parser hold this much is unbounded memory.
  if "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
       -artifact_prefix="$dir/$name-" -print_final_stats=1 "$dir/corpus" "$seeds" \
       >"$dir/log" 2>&1; then
    local runs_done
    runs_done=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$')
    echo "ok   $name: ${runs_done:-?} inputs in $((SECONDS - started)) s"
  else
    echo "FAIL $name (log and input in $dir)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|ALARM|artifact_prefix|Test unit written)|runtime error' \
      "$dir/log" | head -20
    return 1
  fi
}
export -f run_one
export runs seconds

started=$(date +%s)
status=0
grep -v '^$' "$list" | { if [[ -n "$only" ]]; then grep -E "^[^	]*($only)"; else cat; fi; } |
  xargs -d '\n' -P "$jobs" -I{} bash -c 'IFS=$'"'"'\t'"'"' read -r n e s <<<"$1"; run_one "$n" "$e" "$s"' _ {} ||
  status=1
echo "fuzzers ran in $(( $(date +%s) - started )) s"
exit "$status"
