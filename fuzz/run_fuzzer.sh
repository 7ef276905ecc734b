#!/usr/bin/env bash
# Builds the list fuzzer with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build/fuzz and runs it for a bounded time:
#   fuzz/run_fuzzer.sh [seconds]      (30 by default)
# New inputs go to build/fuzz/corpus; fuzz/corpus holds the seeds. A broken
# invariant or a sanitizer report ends it with a failure and leaves the input
# in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
out=build/fuzz
fuzzer="$out/list_fuzzer"
# The updater's library as CMake builds it here: every source but main.cpp
# and the Windows ones.
sources=(fuzz/list_fuzzer.cpp)
for source in src/*.cpp src/platform/*.cpp; do
  case "$source" in src/main.cpp | *_win32.cpp) ;; *) sources+=("$source") ;; esac
done

mkdir -p "$out/corpus"
if [ ! -x "$fuzzer" ] || [ -n "$(find fuzz src -newer "$fuzzer" \( -name '*.cpp' -o -name '*.h' \) | head -1)" ]; then
  echo "== building $fuzzer"
  clang++ -std=c++17 -g -O1 -Wall -Wextra -Isrc \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer \
    "${sources[@]}" -o "$fuzzer"
fi

echo "== fuzzing for $seconds s"
"$fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" fuzz/corpus
