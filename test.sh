#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: ./test.sh [PRESET
# [CTEST-ARGUMENTS...]], for instance ./test.sh default -LE slow for the quick ones.
set -euo pipefail
cd "$(dirname "$0")"
preset=${1:-default}
./build.sh "$preset"
ctest --preset "$preset" "${@:2}"
