#!/usr/bin/env bash
# Builds the native preset when needed and prints the updater's figures with
# their goals. Arguments go to the benchmark program, e.g. --rounds 9.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/native/build.ninja ] || cmake --preset native >/dev/null
cmake --build --preset native --target updater_bench >/dev/null
exec build/native/bin/updater_bench "$@"
