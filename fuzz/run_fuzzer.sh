#!/usr/bin/env bash
# Builds the list fuzzer with the "fuzz" preset (clang: libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a bounded
# time:
#   fuzz/run_fuzzer.sh [seconds]      (30 by default)
# New inputs go to build/fuzz/corpus; fuzz/corpus holds the seeds. A broken
# invariant or a sanitizer report ends it with a failure and leaves the input
# in build/fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
out=build/fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p "$out/corpus"
echo "== fuzzing for $seconds s"
"$out/bin/list_fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" fuzz/corpus
