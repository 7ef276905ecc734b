#!/usr/bin/env bash
# Builds the fuzzers (the list's and the journal's) with the "fuzz" preset
# (clang: libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# them one after the other, sharing a bounded time:
#   fuzz/run_fuzzer.sh [seconds]      (30 by default, in all)
# New inputs go to build/fuzz/corpus and build/fuzz/journal_corpus;
# fuzz/corpus and fuzz/journal_corpus hold the seeds. A broken invariant or a
# sanitizer report ends it with a failure and leaves the input in build/fuzz/.
# UPDATER_WERROR=ON in the environment builds them with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
out=build/fuzz
cmake --preset fuzz -DUPDATER_WERROR="${UPDATER_WERROR:-OFF}" >/dev/null
cmake --build --preset fuzz

# Each fuzzer gets half of the time, the list's the odd second; at least one.
journal_seconds=$((seconds / 2))
list_seconds=$((seconds - journal_seconds))
[ "$journal_seconds" -ge 1 ] || journal_seconds=1
for run in "list_fuzzer corpus $list_seconds" "journal_fuzzer journal_corpus $journal_seconds"; do
  read -r fuzzer corpus time <<<"$run"
  mkdir -p "$out/$corpus"
  echo "== $fuzzer for $time s"
  "$out/bin/$fuzzer" -max_total_time="$time" -max_len=8192 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$out/" "$out/$corpus" "fuzz/$corpus"
done
