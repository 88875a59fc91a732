#!/usr/bin/env bash
# Installs what is missing, then configures and builds the given preset
# (default: "default", native; "sanitize" builds with the address and
# undefined-behaviour checkers; "i386" builds 32-bit programs; "clang" builds
# with clang; "aarch64" cross-builds for arm64).
set -euo pipefail
cd "$(dirname "$0")"
preset=${1:-default}
./setup.sh "$preset"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
