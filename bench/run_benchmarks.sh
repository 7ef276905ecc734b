#!/usr/bin/env bash
# Builds the native preset when needed and prints the updater's figures with
# their goals; the x64 Windows build is measured too when it is there.
# Arguments go to the benchmark program, e.g. --rounds 9.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/native/build.ninja ] || cmake --preset native >/dev/null
cmake --build --preset native --target updater_bench >/dev/null
# The x64 Windows build, when it has been built, is counted under wine64.
windows=()
if [ -f build/windows-x64/bin/updater.exe ] && [ -f build/windows-x64/bin/stand_in_manager.exe ]; then
  windows=(--windows-build build/windows-x64/bin)
fi
exec build/native/bin/updater_bench "${windows[@]}" "$@"
