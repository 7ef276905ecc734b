#!/usr/bin/env bash
# Installs what is missing (as root, through apt-get) and runs every test:
# native, with sanitizers, the Windows x64 build under wine64, the fuzzer,
# the static checks, and the Windows x86 build (the real target) under 32-bit
# Wine, through qemu-i386 where the kernel cannot run 32-bit programs.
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
# The volume tests' file systems and their FUSE drivers.
for tool in mkfs.vfat:dosfstools fusefat:fusefat mkfs.exfat:exfatprogs \
            mount.exfat-fuse:exfat-fuse mkntfs:ntfs-3g ntfs-3g:ntfs-3g fusermount3:fuse3; do
  PATH="$PATH:/usr/sbin:/sbin" command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "== installing ${need[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" >/dev/null
fi

# 32-bit Wine, and on a kernel without 32-bit support qemu-i386 registered
# with binfmt_misc: installed and set up where missing. Fails here, loudly,
# when 32-bit Windows programs cannot run.
echo "== 32-bit Wine for the windows-x86 tests"
wine32_route=$(bash scripts/setup_wine32.sh)
wine32_route=${wine32_route##*$'\n'}
echo "32-bit Windows programs run here: $wine32_route"

export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-updater-tests}"
x86_prefix="$HOME/.wine-updater-tests-x86" # as the windows-x86 test preset has it

# The Windows tests run in Wine sessions of their own, which
# scripts/run_wine.sh starts and which are ended here: what a run before left
# of them first.
stop_wine() {
  WINEPREFIX="$WINEPREFIX" /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX="$x86_prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true
}
stop_wine
trap stop_wine EXIT

# Every build here takes the compiler's warnings as errors.
export UPDATER_WERROR=ON
for preset in native sanitize windows-x64; do
  echo "== $preset"
  cmake --preset "$preset" -DUPDATER_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

# The real updater on FAT32, exFAT and NTFS images mounted through their FUSE
# drivers: as root, with /dev/fuse and loop devices, or the command fails.
echo "== volumes: FAT32, exFAT and NTFS through FUSE"
volumes_missing=""
[ "$(id -u)" = 0 ] || volumes_missing="the volume tests must run as root"
[ -n "$volumes_missing" ] || [ -e /dev/fuse ] || volumes_missing="/dev/fuse is missing"
[ -n "$volumes_missing" ] || losetup -f >/dev/null 2>&1 ||
  volumes_missing="no free loop device (losetup -f fails)"
if [ -n "$volumes_missing" ]; then
  echo "the volume tests cannot run here: $volumes_missing" >&2
  exit 1
fi
# A test that ctest ends at its time-out cannot unmount its image: what the
# group left (a mount on updater-test-*/mounted, a loop device over an image
# there) is undone here, whatever the outcome.
clean_volume_leftovers() {
  awk '$2 ~ /\/updater-test-[^/]*\/mounted$/ { print $2 }' /proc/mounts |
    while read -r mounted; do umount "$mounted" 2>/dev/null || umount -l "$mounted"; done
  losetup -a | awk -F: '/\/updater-test-[^\/]*\/volume\.img/ { print $1 }' |
    while read -r device; do losetup -d "$device"; done
}
volumes_status=0
ctest --preset volumes || volumes_status=$?
clean_volume_leftovers
[ "$volumes_status" = 0 ] || exit "$volumes_status"

echo "== fuzzing the list file's parsing"
bash fuzz/run_fuzzer.sh 30

echo "== static checks"
bash scripts/static_checks.sh

echo "== windows-x86 under 32-bit Wine ($wine32_route)"
# Emulated, a program runs several times slower: the tests' own bounds and
# their time-outs stretch by this factor (a configure-time setting too).
if [ "$wine32_route" = qemu ]; then
  export UPDATER_TEST_TIME_FACTOR=4
else
  export UPDATER_TEST_TIME_FACTOR=1
fi
cmake --preset windows-x86 -DUPDATER_WERROR=ON >/dev/null
cmake --build --preset windows-x86
x86_started=$SECONDS
ctest --preset windows-x86
echo "windows-x86 tests took $((SECONDS - x86_started)) s"
echo "windows-x86 updater.exe: $(stat -c %s build/windows-x86/bin/updater.exe) bytes"
