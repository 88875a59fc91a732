#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: ./test.sh [PRESET
# [CTEST-ARGUMENTS...]], for instance ./test.sh default -LE slow for the quick ones.
set -euo pipefail
cd "$(dirname "$0")"
preset=${1:-default}
./build.sh "$preset"
status=0
ctest --preset "$preset" "${@:2}" || status=$?

# Every test that skipped, with the reason it gave (GoogleTest prints
# "FILE:LINE: Skipped", the reason, then "[  SKIPPED ] NAME").
log="build/$preset/Testing/Temporary/LastTest.log"
[ ! -f "$log" ] || awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name) }
  /: Skipped$/ { reading = 1; reason = ""; next }
  reading && /^\[  SKIPPED \]/ { print "skipped: " name ": " (reason == "" ? "(no reason given)" : reason); reading = 0; count++; next }
  reading { reason = reason (reason == "" || $0 == "" ? "" : " ") $0 }
  END { if (count == 0) print "skipped: none" }' "$log"
exit "$status"
