#!/usr/bin/env bash
# Showing a large journal: `kelnhost journal meters` against `cat` of the
# journal's file (what a user could read instead, without the escapes), run
# alternately. kelnhost reads the journal a line at a time: its memory must
# stay flat however large the journal grows.
# Usage: bench/journal.sh [megabytes (default 200)] [runs (default 3)]
# Prints each run's time and peak memory, then the ratio of the best times.
set -euo pipefail
cd "$(dirname "$0")/.."
megabytes=${1:-200}
runs=${2:-3}
bin=$PWD/build/default/bin
[ -x "$bin/kelnhost" ] || ./build.sh default >/dev/null
[ -x /usr/bin/time ] || { echo "bench/journal.sh: needs /usr/bin/time" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/journal-bench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export KELN_HOST=$scratch/host
"$bin/kelnhost" root >/dev/null
line=$(printf '12345\tprogram\ttracerun\t1234\tregion-a=3:120\tregion-b=1:4500')
{ yes "$line" || true; } | head -c "$((megabytes * 1024 * 1024))" | sed '$d' >"$KELN_HOST/journal.meters"
echo "journal of $(wc -l <"$KELN_HOST/journal.meters") events, $(du -m "$KELN_HOST/journal.meters" | cut -f1) MB;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg)"

best_kelnhost=999999 best_cat=999999
for run in $(seq "$runs"); do
  for program in kelnhost cat; do
    if [ "$program" = kelnhost ]; then command=("$bin/kelnhost" journal meters); else command=(cat "$KELN_HOST/journal.meters"); fi
    read -r seconds kilobytes < <({ /usr/bin/time -f '%e %M' "${command[@]}" >/dev/null; } 2>&1)
    printf 'run %d  %-8s %6.2f s  %8d KB peak\n' "$run" "$program" "$seconds" "$kilobytes"
    centis=$(awk -v s="$seconds" 'BEGIN { printf "%d", s * 100 + 0.5 }')
    if [ "$program" = kelnhost ]; then
      [ "$centis" -lt "$best_kelnhost" ] && best_kelnhost=$centis
    else
      [ "$centis" -lt "$best_cat" ] && best_cat=$centis
    fi
  done
done
awk -v k="$best_kelnhost" -v c="$best_cat" 'BEGIN { printf "best: kelnhost %.2f s, cat %.2f s, ratio %.1f\n", k / 100, c / 100, (c > 0 ? k / c : 0) }'
