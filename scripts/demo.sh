#!/usr/bin/env bash
# Builds the updater and runs its main job on a sample installation: a
# running manager that ends a moment later, a staged package, then the
# update. Shows the log and what changed.
set -euo pipefail
cd "$(dirname "$0")/.."

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo >/dev/null
bin="$PWD/build/demo/bin"

sample="$PWD/build/demo/sample"
rm -rf "$sample"
mkdir -p "$sample"
cd "$sample"

# The installation as it is today.
cp "$bin/stand_in_manager" norvo_manager.exe
mkdir -p data
echo "app 1.0" > app.dll
echo "level=1" > data/config.ini
echo "read me" > readme.txt
touch .need_reboot

# The staged package.
mkdir -p files_to_update/data files_to_update/plugins/extra
echo "app 2.0" > files_to_update/app.dll
echo "level=2" > files_to_update/data/config.ini
echo "new plugin" > files_to_update/plugins/extra/tool.dll
printf 'app.dll\ndata/config.ini\nplugins/extra/tool.dll\n' > files_to_update/files
printf '2.0.0' > files_to_update/version

listing() { find . -path ./updater.log -prune -o -path ./manager_starts.log -prune -o -type f -print |
            sort | while read -r f; do printf '%-40s %s\n' "$f" "$(head -c 40 "$f" | tr -c '[:print:]' '.')"; done; }
listing > ../before.txt

echo "== the manager is running and will end in 1.5 s"
"$PWD/norvo_manager.exe" 1500 &
sleep 0.2

echo "== updater (working directory: $sample)"
"$bin/updater"
echo "exit status: $?"
sleep 0.3

echo
echo "== updater.log"
cat updater.log
echo
echo "== what changed"
listing > ../after.txt
diff ../before.txt ../after.txt || true
echo
echo "== manager starts (from the stand-in's own notes)"
cat manager_starts.log
