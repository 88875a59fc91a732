#!/usr/bin/env bash
# Time that tracerun adds to a short command: `tracerun -c true` in a view of a
# scratch host against a plain `sh -c true`, run alternately in one loop.
# The build audit is switched off (KELN_BUILD_AUDIT=off): this figure is what
# tracerun and the host cost around the command; the audit has its own.
# Usage: bench/tracerun.sh [runs (default 200, at least 50)]
# Prints the median of each, the time tracerun adds (target: at most 1 ms)
# and the ratio of the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
[ "$runs" -ge 50 ] || { echo "bench/tracerun.sh: at least 50 runs" >&2; exit 2; }
bin=$PWD/build/default/bin
[ -x "$bin/tracerun" ] || ./build.sh default >/dev/null

# The host state on tmpfs when there is one: the stand-in's registry files
# stand for a driver's memory, and their disk flushes are not tracerun's.
place=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && place=/dev/shm
scratch=$(mktemp -d "$place/tracerun-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export KELN_HOST=$scratch/host
export KELN_BUILD_AUDIT=off
"$bin/kelnhost" mkview bench >/dev/null
cd "$KELN_HOST/viewroot/bench"

# One run's wall time in microseconds.
time_us() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000))
}
: >"$scratch/sh.us"
: >"$scratch/tracerun.us"
for _ in $(seq "$runs"); do
  time_us sh -c true >>"$scratch/sh.us"
  time_us "$bin/tracerun" -c true >>"$scratch/tracerun.us"
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "host state on $(df -T "$scratch" | awk 'NR == 2 { print $2 }'), build audit off, load average $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v sh="$(median "$scratch/sh.us")" -v tr="$(median "$scratch/tracerun.us")" -v runs="$runs" 'BEGIN {
  printf "sh -c true:           median %.3f ms over %d runs\n", sh / 1000, runs
  printf "tracerun -c true:     median %.3f ms over %d runs\n", tr / 1000, runs
  printf "added by tracerun:    %.3f ms (target: at most 1 ms)\n", (tr - sh) / 1000
  printf "ratio (tracerun / sh): %.2f\n", tr / sh
}'
