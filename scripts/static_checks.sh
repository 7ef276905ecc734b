#!/usr/bin/env bash
# Static checks: clang-tidy (its checks are in .clang-tidy) on the native
# sources, with the compile commands of the native preset, and clang-format
# on every source.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/native/compile_commands.json ] || cmake --preset native >/dev/null

echo "== clang-format"
find src tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

echo "== clang-tidy"
status=0
sources=()
for source in src/*.cpp src/platform/*.cpp src/platform/posix/*.cpp bench/*.cpp; do
  # bench/bare_moves.cpp is a Windows program of its own.
  case "$source" in *_win32.cpp | bench/bare_moves.cpp) ;; *) sources+=("$source") ;; esac
done
output=$(printf '%s\n' "${sources[@]}" |
  xargs -P "$(nproc)" -n 3 clang-tidy -p build/native --quiet 2>&1) || status=$?
# Drop its tallies of the warnings that the filters hid.
grep -v ' warnings\? generated\.$' <<<"$output" || true
# A configuration it cannot read is reported, not failed.
if [ "$status" != 0 ] || grep -q 'error:' <<<"$output"; then
  echo "clang-tidy found problems" >&2
  exit 1
fi
echo "static checks passed"
