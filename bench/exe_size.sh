#!/usr/bin/env bash
# Prints the shipped program's size (the x86 Windows Release build) against
# its goals, and where its bytes come from: the linker's map of a build made
# the same way, its code and data summed by what the linker took them from.
# Builds into build/size-x86 (the x86 mingw-w64 compiler is needed).
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/size-x86
map="$PWD/$build/updater.map"
if [ ! -f "$build/build.ninja" ]; then
  # The preset's linker flags, and a map beside them.
  cmake --preset windows-x86 -B "$build" \
    "-DCMAKE_EXE_LINKER_FLAGS=-static -static-libgcc -static-libstdc++ -Wl,-Map=$map" >/dev/null
fi
cmake --build "$build" --target updater >/dev/null

python3 - "$build/bin/updater.exe" "$map" <<'EOF'
import collections, os, re, sys

exe, map_path = sys.argv[1], sys.argv[2]
size = os.path.getsize(exe)
print(f"shipped updater.exe: {size:,} bytes "
      f"(goal under 1 MiB: {'met' if size < 1 << 20 else 'not met'}; "
      f"goal 512 KiB: {'met' if size <= 512 << 10 else 'not met'})")

text = open(map_path).read()
groups = [
    ("C++ library: locale facets and their number and money formats",
     r"locale|facet|shim|monetary|numeric_members|time_members|messages_members|collate|ctype"
     r"|codecvt|misc-inst|strto|gdtoa|pformat"),
    ("C++ library: strings", r"string-inst|sso_string|string_conversions"),
    ("C++ library: std::filesystem", r"fs_path|fs_ops|fs_dir|cow-fs"),
    ("C++ library: exceptions and their unwinding", r"eh_|unwind|stdexcept|system_error|functexcept"),
    ("threads (winpthread)", r"libwinpthread|libpthread"),
    ("the program's own code", r"updater_core|updater\.dir"),
]
totals = collections.Counter()
members = collections.Counter()
section = None
for line in text.split("\n"):
    named = re.match(r"^ (\.\S+)\s*$", line)
    if named:
        section = named.group(1)
        continue
    found = re.match(r"^\s*(\.\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$", line)
    if not found:
        section = None
        continue
    name = found.group(1) or section
    section = None
    if not name or not re.match(r"\.(text|rdata|data|eh_frame|pdata|xdata)", name):
        continue
    bytes_ = int(found.group(2), 16)
    source = re.sub(r".*/", "", found.group(3))
    members[source] += bytes_
    for group, pattern in groups:
        if re.search(pattern, source):
            totals[group] += bytes_
            break
    else:
        totals["everything else (C runtime, the rest of the C++ library)"] += bytes_

print("\nwhere the code and data come from (bytes, before the linker aligns them):")
for group, bytes_ in totals.most_common():
    print(f"  {bytes_:>9,}  {group}")
print("\nthe largest parts:")
for source, bytes_ in members.most_common(12):
    print(f"  {bytes_:>9,}  {source}")

# Why the locale machinery is there: the first of the program's own files
# that asks for a conversion facet.
print("\nwhat brings the locale machinery in:")
for line in re.findall(r"^libstdc\+\+\.a\((?:codecvt|codecvt_members)\.o\)\s*\n?\s+(.*)$",
                       re.sub(r"/\S*/", "", text), re.M)[:2]:
    print("  " + line.strip())
EOF
