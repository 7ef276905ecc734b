#pragma once

// The update whose allocations the memory tests refuse: a dozen files in a
// few folders, six replacing installed ones and six new, another program's
// file beside them.

#include "package.h"

#include <map>
#include <string>

namespace test::dozen {

using Files = std::map<std::string, std::string>;

inline const Files REPLACED = {{"app.dll", "old app"},      {"lib/a.dll", "old a"},
                               {"lib/b.dll", "old b"},      {"res/x.txt", "old x"},
                               {"res/deep/y.txt", "old y"}, {"readme.txt", "old readme"}};
inline const Files ADDED = {{"lib/c.dll", "new c"},           {"lib/d.dll", "new d"},
                            {"res/z.txt", "new z"},           {"plugins/p1.dll", "new p1"},
                            {"plugins/sub/p2.dll", "new p2"}, {"notes.txt", "new notes"}};
/// Another program's file beside the update's.
inline const Files FOREIGN = {{"lib/foreign.cfg", "someone else's"}};

constexpr char VERSION[] = "2.0";

/// The installation before the update, and after it.
inline Files old_files() {
  Files files = REPLACED;
  files.insert(FOREIGN.begin(), FOREIGN.end());
  return files;
}
inline Files new_files() {
  Files files = FOREIGN;
  for (const auto &[name, contents] : REPLACED)
    files[name] = "new " + contents.substr(4);
  files.insert(ADDED.begin(), ADDED.end());
  return files;
}

/// The installation's own files among `all`: not the package, the updater's
/// working files, the reboot marker or the manager, and no folder.
inline Files installed(const Files &all) {
  Files files;
  for (const auto &[name, contents] : all)
    if (contents != "<dir>" && name != MANAGER_FILE_NAME && name.rfind(".updater_", 0) != 0 &&
        name.rfind(PACKAGE_FOLDER_NAME, 0) != 0 && name != REBOOT_MARKER_NAME)
      files[name] = contents;
  return files;
}

/// Whether the installation is wholly old or wholly new.
inline bool whole(const Files &files) { return files == old_files() || files == new_files(); }

/// The package's new files, by their paths in it, and its list's text.
inline Files package() {
  Files package;
  for (const auto &[name, contents] : new_files())
    if (!FOREIGN.count(name))
      package[name] = contents;
  return package;
}
inline std::string list() {
  std::string list;
  for (const auto &[name, contents] : package())
    list += name + "\n";
  return list;
}

} // namespace test::dozen
