#!/usr/bin/env bash
# Runs every benchmark executable built under the given build folder (bench/ targets are named bench_*).
set -euo pipefail
dir=${1:-build/bench}
found=0
while IFS= read -r exe; do
  found=1
  echo "== $(basename "$exe")"
  "$exe" --benchmark_counters_tabular=true
done < <(find "$dir/bench" -maxdepth 2 -type f -name 'bench_*' -perm -u+x 2>/dev/null | sort)
[[ $found -eq 1 ]] || echo "no benchmarks built"
