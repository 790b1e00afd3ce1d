#!/usr/bin/env bash
# Cold `make test` as CI runs it: a fresh clone in a temporary folder, an empty compiler cache of
# its own (the machine's shared cache is neither read nor filled), two CPUs, two compile jobs.
# Prints the wall time, CTest's summary line and the ten slowest translation units.
#   scripts/measure-cold-test.sh [REV]       REV defaults to HEAD of this checkout
#   CPUS=0,1 KEEP=1 scripts/measure-cold-test.sh
set -uo pipefail
root=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
rev=$(git -C "$root" rev-parse "${1:-HEAD}")
cpus=${CPUS:-0,1}
work=$(mktemp -d "${TMPDIR:-/tmp}/cold-test.XXXXXX")
trap '[[ -n "${KEEP:-}" ]] || rm -rf "$work"' EXIT

git clone -q "$root" "$work/src"
git -C "$work/src" checkout -q "$rev"
mkdir -p "$work/ccache"

echo "cold make test of ${rev:0:10} on CPUs $cpus in $work (load: $(cut -d' ' -f1-3 /proc/loadavg))"
start=$(date +%s)
taskset -c "$cpus" env CCACHE_DIR="$work/ccache" JOBS=2 make -C "$work/src" test >"$work/make.log" 2>&1
status=$?
end=$(date +%s)
secs=$((end - start))

grep -E "tests passed|tests failed" "$work/make.log" | tail -1
echo "make test exit status $status; wall time $((secs / 60)) min $((secs % 60)) s" \
  "(load at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
echo "slowest translation units (s):"
awk 'NR > 1 && $4 ~ /\.o$/ { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' \
  "$work/src/build/release/.ninja_log" | sort -rn | head -10
[[ $status -eq 0 ]] || tail -40 "$work/make.log"
exit $status
