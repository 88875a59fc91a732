#!/usr/bin/env bash
# The cost of the build audit, beside the tracer a user would reach for:
# two builds, each run bare, under tracerun (in a view of a scratch host) and
# under `strace -f --seccomp-bpf -e trace=%file,%process -o /dev/null`,
# interleaved in every round:
#   (a) compile-bound: this project's own programs, `ninja -j2` after a fresh
#       configure (not timed) into a scratch directory;
#   (b) system-call-bound: `make -j2` of 50 small generated C files that share
#       five headers and the C library's.
# Usage: bench/auditbench.sh [ROUNDS (default 5)]
# Prints the median wall time of each, the ratios to bare, and how much of
# the time that strace adds tracerun adds. Targets: (a) tracerun / bare at
# most 1.10 (aim 1.05); (b) tracerun's added time at most half of strace's.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
[ "$rounds" -ge 1 ] || { echo "bench/auditbench.sh: at least 1 round" >&2; exit 2; }
command -v strace >/dev/null || { echo "bench/auditbench.sh: strace is needed (apt-get install strace)" >&2; exit 2; }
src=$PWD
bin=$PWD/build/default/bin
[ -x "$bin/tracerun" ] || ./build.sh default >/dev/null

place=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && place=/dev/shm
scratch=$(mktemp -d "$place/auditbench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export KELN_HOST=$scratch/host
"$bin/kelnhost" mkview bench >/dev/null
work=$KELN_HOST/viewroot/bench
cd "$work"

# (b)'s sources: each file includes the five shared headers and three of the C library's.
mkdir small
for h in 1 2 3 4 5; do echo "#define H$h $h" >"small/h$h.h"; done
for i in $(seq 50); do
  printf '#include <stdio.h>\n#include <stdlib.h>\n#include <string.h>\n' >"small/f$i.c"
  for h in 1 2 3 4 5; do echo "#include \"h$h.h\"" >>"small/f$i.c"; done
  echo "int f$i(void) { return H1 + H2 + H3 + H4 + H5 + $i; }" >>"small/f$i.c"
done
printf 'OBJS = $(patsubst %%.c,%%.o,$(wildcard *.c))\nall: $(OBJS)\n%%.o: %%.c h1.h h2.h h3.h h4.h h5.h\n\t$(CC) -c $< -o $@\n' \
  >small/Makefile

prepare_a() {
  rm -rf "$work/a"
  cmake -S "$src" -B "$work/a" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
}
prepare_b() { rm -f "$work"/small/*.o; }
command_a="ninja -C '$work/a' -j2 >/dev/null"
command_b="make -C '$work/small' -s -j2 >/dev/null"

# One build's wall time in milliseconds: bare, under tracerun or under strace.
time_ms() {
  local way=$1 command=$2 start end
  start=$(date +%s%N)
  case $way in
    bare) sh -c "$command" ;;
    tracerun) "$bin/tracerun" -c "$command" ;;
    strace) strace -f --seccomp-bpf -e trace=%file,%process -o /dev/null sh -c "$command" ;;
  esac
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

ways=(bare tracerun strace)
for round in $(seq "$rounds"); do
  for build in a b; do
    # A different way goes first in each round.
    for k in 0 1 2; do
      way=${ways[$(((round + k) % 3))]}
      "prepare_$build"
      command_var=command_$build
      time_ms "$way" "${!command_var}" >>"$scratch/$build.$way"
    done
  done
  echo "round $round of $rounds done" >&2
done

median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
echo "$rounds rounds, medians; build state on $(df -T "$scratch" | awk 'NR == 2 { print $2 }'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-30s %9s %9s %9s %10s %10s %16s\n' build bare tracerun strace tracerun/ strace/ "tracerun added/"
printf '%-30s %9s %9s %9s %10s %10s %16s\n' "" "" "" "" bare bare "strace added"
for build in a b; do
  title="(a) this project, ninja -j2"
  [ "$build" = b ] && title="(b) 50 small C files, make -j2"
  awk -v t="$title" -v b="$(median "$scratch/$build.bare")" -v r="$(median "$scratch/$build.tracerun")" \
    -v s="$(median "$scratch/$build.strace")" 'BEGIN {
    printf "%-30s %8.2fs %8.2fs %8.2fs %10.3f %10.3f %16.3f\n", t, b / 1000, r / 1000, s / 1000, r / b, s / b,
           (s > b) ? (r - b) / (s - b) : 0
  }'
done
echo "targets: (a) tracerun/bare at most 1.10 (aim 1.05); (b) tracerun added/strace added at most 0.5"
