#!/usr/bin/env bash
# Measures, side by side, whole kelnprobe processes running the file-system
# tests against the floor programs (bench/fsfloor.c: the same work in a
# minimal C program with the fewest system calls), on a tmpfs-like scratch
# directory and on the machine's disk. Each round runs every row once for
# both, interleaved, alternating which goes first; a row shows the median
# wall time of each and the ratio of their rates, floor time / kelnprobe
# time; the target is at least 0.95 for every row. Beside it, the same ratio
# of the median CPU times (user and system), which other work on a busy
# machine disturbs much less than the wall time.
#   bench/fsbench.sh [ROUNDS [ROW...]]   (default 11 rounds, every row)
# ROW is one of mktree stattree rmtree getwd rdwr readdir setattr.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-11}
shift $(($# > 0 ? 1 : 0))
./build.sh default >/dev/null
cmake --build --preset default --target fsfloor >/dev/null
bin=$PWD/build/default/bin
probe=$bin/kelnprobe
floor=$bin/fsfloor

memdir=/dev/shm
[ -d "$memdir" ] && [ -w "$memdir" ] || memdir=${TMPDIR:-/tmp}
mem=$(mktemp -d "$memdir/keln-fsbench.XXXXXX")
disk=$(mktemp -d "$PWD/build/keln-fsbench.XXXXXX")
trap 'rm -rf "$mem" "$disk"' EXIT

# The rows: name, then the kelnprobe command and the floor command, run in
# the scratch directory (P* names are kelnprobe's, F* the floor's).
rows=(mktree stattree rmtree getwd rdwr readdir setattr)
# Rows named on the command line run alone, in this order; the tree rows
# go together, since stattree and rmtree work on the tree mktree makes.
if (($# > 0)); then
  chosen=" $* "
  for row in "$@"; do
    [[ " ${rows[*]} " == *" $row "* ]] || { echo "fsbench.sh: no row '$row' (rows: ${rows[*]})" >&2; exit 2; }
    [[ $row == *tree ]] && chosen+=" mktree stattree rmtree "
  done
  for row in "${rows[@]}"; do [[ $chosen == *" $row "* ]] && selected+=("$row"); done
  rows=("${selected[@]}")
fi
declare -A probe_cmd floor_cmd
probe_cmd[mktree]="$probe mktree -s -l 6 -d 3 -f 10 PT"
floor_cmd[mktree]="$floor mktree 6 3 10 FT"
probe_cmd[stattree]="$probe stattree -s PT"
floor_cmd[stattree]="$floor stattree FT"
probe_cmd[rmtree]="$probe rmtree -s PT"
floor_cmd[rmtree]="$floor rmtree FT"
probe_cmd[getwd]="$probe getwd -s -c 2500 W"
floor_cmd[getwd]="$floor getwd 2500 W"
probe_cmd[rdwr]="$probe rdwr -s -b 1024k -c 100 PR"
floor_cmd[rdwr]="$floor rdwr 1048576 100 FR"
probe_cmd[readdir]="$probe readdir -s -f 500 -c 500 PD"
floor_cmd[readdir]="$floor readdir 500 500 FD"
probe_cmd[setattr]="$probe setattr -s -f 10 -c 500 PS"
floor_cmd[setattr]="$floor setattr 10 500 FS"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The median of the field (1 wall, 2 CPU) of a list of "wall cpu" pairs.
median_of() { printf '%s\n' "$1" | awk -v f="$2" 'NF { print $f }' | median; }
ms() { awk -v t="$1" 'BEGIN { printf "%.3f", t / 1e6 }'; }
ratio() { awk -v p="$1" -v f="$2" 'BEGIN { printf "%.3f", f / p }'; }

printf '%-9s %-6s %13s %13s %7s %13s %13s %7s\n' test dir kelnprobe-ms floor-ms ratio probe-cpu-ms floor-cpu-ms ratio
for place in tmpfs disk; do
  dir=$mem; [ "$place" = disk ] && dir=$disk
  cd "$dir"
  mkdir -p W PR FR
  touch PR/ismtest.dir FR/ismtest.dir
  declare -A probe_times=() floor_times=()
  for ((r = 0; r < rounds; r++)); do
    for row in "${rows[@]}"; do
      if ((r % 2 == 0)); then
        p=$("$floor" time ${probe_cmd[$row]})
        f=$("$floor" time ${floor_cmd[$row]})
      else
        f=$("$floor" time ${floor_cmd[$row]})
        p=$("$floor" time ${probe_cmd[$row]})
      fi
      probe_times[$row]+="$p"$'\n'
      floor_times[$row]+="$f"$'\n'
    done
  done
  for row in "${rows[@]}"; do
    pw=$(median_of "${probe_times[$row]}" 1) fw=$(median_of "${floor_times[$row]}" 1)
    pc=$(median_of "${probe_times[$row]}" 2) fc=$(median_of "${floor_times[$row]}" 2)
    printf '%-9s %-6s %13s %13s %7s %13s %13s %7s\n' "$row" "$place" "$(ms "$pw")" "$(ms "$fw")" "$(ratio "$pw" "$fw")" \
      "$(ms "$pc")" "$(ms "$fc")" "$(ratio "$pc" "$fc")"
  done
  cd - >/dev/null
done
echo "whole processes, median of $rounds interleaved rounds; ratio = floor time / kelnprobe time (kelnprobe's rate / the floor's)"
