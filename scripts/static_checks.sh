#!/usr/bin/env bash
# Static checks: clang-format on every source, and clang-tidy (its checks are
# in .clang-tidy) on every source, the tests' and the benchmark's included.
# A source is checked with the compile commands of the native preset where it
# is built natively, and otherwise with those of the Windows presets, for
# the mingw-w64 targets with their own C++ headers: windows-x86, the shipped
# build, and windows-x64; a source built for both that has sections of its
# own for Windows is checked with both. Every header under those folders is
# checked (HeaderFilterRegex), the rooms of each system included.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/native/compile_commands.json ] || cmake --preset native >/dev/null
for preset in windows-x86 windows-x64; do
  [ -f build/$preset/compile_commands.json ] || cmake --preset $preset >/dev/null
done

echo "== clang-format"
find src tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format --dry-run --Werror

echo "== clang-tidy"
# The sources that a build's compile commands name, one a line, relative.
built_in() {
  sed -n 's|^ *"file": "'"$PWD"'/\(.*\.cpp\)",\?$|\1|p' "build/$1/compile_commands.json" | sort -u
}
native=$(built_in native)

# The sources that only a Windows build of `preset` compiles, and those that
# both compile with sections of their own for Windows.
windows_only() {
  local windows
  windows=$(built_in "$1")
  comm -13 <(echo "$native") <(echo "$windows")
  comm -12 <(echo "$native") <(echo "$windows") | xargs grep -l 'if.*_WIN32' || true
}

# Clang finds the mingw-w64 headers by the target alone, but not the C++
# library's headers of its gcc: those are taken from that gcc.
check_windows() {
  local preset=$1 target=$2 mingw_cxx args
  mingw_cxx=$(sed -n 's|^ *"command": "\([^ ]*w64-mingw32-g++[^ ]*\) .*|\1|p' \
    "build/$preset/compile_commands.json" | head -n 1)
  args=("--extra-arg=--target=$target")
  while read -r folder; do
    args+=("--extra-arg=-isystem$folder")
  done < <("$mingw_cxx" -xc++ -E -v - </dev/null 2>&1 |
    sed -n '/^#include <\.\.\.>/,/^End of/s|^ \(.*/include/c++.*\)$|\1|p')
  windows_only "$preset" |
    xargs -P "$(nproc)" -n 2 clang-tidy -p "build/$preset" --quiet "${args[@]}" 2>&1 ||
    echo "status $?"
}

output=$(
  echo "$native" |
    xargs -P "$(nproc)" -n 3 clang-tidy -p build/native --quiet 2>&1 || echo "status $?"
  check_windows windows-x86 i686-w64-mingw32
  check_windows windows-x64 x86_64-w64-mingw32
)
# Drop its tallies of the warnings that the filters hid.
grep -v ' warnings\? generated\.$' <<<"$output" || true
# A configuration it cannot read is reported, not failed.
if grep -q '^status [1-9]\|error:' <<<"$output"; then
  echo "clang-tidy found problems" >&2
  exit 1
fi
echo "static checks passed"
