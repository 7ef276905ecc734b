#!/usr/bin/env bash
# Installs what is missing (as root, through apt-get) and runs every test:
# native, with sanitizers, the Windows x64 build under wine64, the fuzzer,
# the static checks, and the Windows x86 build.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
for tool in cmake:cmake ninja:ninja-build g++:g++ clang++:clang \
            clang-tidy:clang-tidy clang-format:clang-format \
            x86_64-w64-mingw32-g++:g++-mingw-w64-x86-64 i686-w64-mingw32-g++:g++-mingw-w64-i686 \
            x86_64-w64-mingw32-windres:binutils-mingw-w64-x86-64; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
# libFuzzer's runtime, for fuzz/run_fuzzer.sh.
compgen -G '/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null ||
  need+=(libclang-rt-14-dev)
[ -x /usr/lib/wine/wine64 ] || command -v wine64 >/dev/null || need+=(wine64)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "== installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-updater-tests}"

for preset in native sanitize windows-x64; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "== fuzzing the list file's parsing"
bash fuzz/run_fuzzer.sh 30

echo "== static checks"
bash scripts/static_checks.sh

echo "== windows-x86 (built only: this machine cannot run 32-bit programs)"
cmake --preset windows-x86 >/dev/null
cmake --build --preset windows-x86
file build/windows-x86/bin/updater.exe 2>/dev/null || ls -l build/windows-x86/bin/updater.exe
