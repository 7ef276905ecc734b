#!/bin/sh
# The Windows updater under Wine asked to stop by SIGINT, which Wine delivers
# to a console program as Ctrl+C, once its log shows the first moves of an
# update of 1,500 files: it ends with status 0, the installation wholly old
# or wholly new, the request recorded, and the manager started.
# Usage: sigint_under_wine.sh <wine loader> <updater.exe> <stand_in_manager.exe>
set -u
loader=$1
updater=$2
manager=$3
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
base=$scratch/installation
mkdir -p "$base/files_to_update"
cp "$manager" "$base/norvo_manager.exe"
: >"$base/.need_reboot"
# Made with the shell's own commands alone: a program started for each file
# takes minutes on a busy machine.
set --
i=0
while [ $i -lt 50 ]; do
  set -- "$@" "$base/dir$i" "$base/files_to_update/dir$i"
  i=$((i + 1))
done
mkdir -p "$@"
i=0
while [ $i -lt 1500 ]; do
  dir=dir$((i % 50))
  [ $((i % 2)) -eq 0 ] && echo "old $i" >"$base/$dir/file$i.dat"
  echo "new $i" >"$base/files_to_update/$dir/file$i.dat"
  echo "$dir/file$i.dat"
  i=$((i + 1))
done >"$base/files_to_update/files"
echo 7.0 >"$base/files_to_update/version"

# The installation's files and their contents, the updater's own left out.
# (One line each, read by one grep: a program started for each file takes
# minutes on a busy machine.)
contents() {
  (cd "$base" && find . -type f ! -name updater.log ! -name .updater_lock \
    ! -name manager_starts.log | LC_ALL=C sort | xargs grep -aH "")
}
contents >"$scratch/before"

fail() {
  echo "FAILED: $*"
  cat "$base/updater.log"
  exit 1
}
[ "$(wc -l <"$scratch/before")" -gt 1500 ] || fail "the installation was not staged"

# The process that the loader becomes is the updater's.
(cd "$base" && exec "$here/../../scripts/run_wine.sh" "$loader" "$updater") \
  >"$scratch/console.txt" 2>&1 &
pid=$!
tries=0
until [ "$(grep -c '| Moved ' "$base/updater.log" 2>/dev/null)" -ge 10 ] 2>/dev/null; do
  kill -0 $pid 2>/dev/null || fail "the updater ended before its tenth move"
  tries=$((tries + 1))
  [ $tries -lt 60000 ] || fail "no moves"
  sleep 0.01
done
kill -INT $pid
kill -INT $pid # a second request changes nothing
wait $pid
status=$?
[ $status -eq 0 ] || fail "exit status $status"

grep -q '| the run was asked to stop (Ctrl+C)' "$base/updater.log" || fail "no record of the request"
if grep -q '| the run was asked to stop (Ctrl+C) .* it undoes them' "$base/updater.log"; then
  contents >"$scratch/after"
  cmp -s "$scratch/before" "$scratch/after" || fail "the installation is not as it was"
else
  [ ! -e "$base/files_to_update" ] || fail "the package is still there"
  i=0
  while [ $i -lt 1500 ]; do
    echo "./dir$((i % 50))/file$i.dat:new $i"
    i=$((i + 1))
  done | LC_ALL=C sort >"$scratch/expected"
  (cd "$base" && find . -name 'file*.dat' | LC_ALL=C sort | xargs grep -H "") |
    LC_ALL=C sort >"$scratch/after"
  cmp -s "$scratch/expected" "$scratch/after" || fail "not every file is new"
fi
[ ! -e "$base/.updater_journal" ] || fail "the journal is left"
grep -q '| Norvo manager process was launched' "$base/updater.log" || fail "no launch"
tries=0
until grep -q '^started' "$base/manager_starts.log" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 3000 ] || fail "the manager did not start"
  sleep 0.01
done
echo "passed: $(grep '| the run was asked to stop' "$base/updater.log" | cut -d'|' -f2)"
