#!/usr/bin/env bash
# Builds the native preset when needed and prints the updater's figures with
# their goals; the x64 Windows build is measured too when it is there.
# Arguments go to the benchmark program, e.g. --rounds 9.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/native/build.ninja ] || cmake --preset native >/dev/null
cmake --build --preset native --target updater_bench >/dev/null
# The x64 Windows build, when it has been built, is measured under wine64,
# beside the bare loop of moves that it makes for the tree section.
windows=()
if [ -f build/windows-x64/bin/updater.exe ] && [ -f build/windows-x64/bin/stand_in_manager.exe ]; then
  cmake --build --preset windows-x64 --target bare_moves >/dev/null
  windows=(--windows-build build/windows-x64/bin)
fi
build/native/bin/updater_bench "${windows[@]}" "$@"

# The same update on an exFAT image (through exfat-fuse on a loop device),
# where the updater knows each new file by its bytes and reads the package
# once for it, beside the native disk. As root, with the tools; skipped with
# a word otherwise, or with UPDATER_BENCH_VOLUMES=0.
[ "${UPDATER_BENCH_VOLUMES:-1}" = 0 ] && exit 0
if [ "$(id -u)" != 0 ] || [ ! -e /dev/fuse ] || ! command -v mkfs.exfat >/dev/null ||
  ! command -v mount.exfat-fuse >/dev/null; then
  echo "(the exFAT comparison needs root, /dev/fuse, mkfs.exfat and exfat-fuse: not run)"
  exit 0
fi
work=$(mktemp -d)
device=""
cleanup() {
  mountpoint -q "$work/mounted" && umount "$work/mounted"
  [ -n "$device" ] && losetup -d "$device"
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/mounted"
truncate -s 512M "$work/exfat.img"
mkfs.exfat "$work/exfat.img" >/dev/null
device=$(losetup -f --show "$work/exfat.img")
mount.exfat-fuse "$device" "$work/mounted" >/dev/null
for where in native exfat; do
  echo
  echo "== an update of 2,000 files on the $where disk"
  scratch=()
  [ "$where" = exfat ] && scratch=(--scratch "$work/mounted")
  build/native/bin/updater_bench --only update --files 2000 --folders 20 --rounds 3 "${scratch[@]}"
done
