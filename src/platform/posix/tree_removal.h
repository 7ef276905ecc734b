#pragma once

// Removing a folder with everything in it, on POSIX.

#include "platform/error.h"
#include "platform/files.h"

#include <string>

namespace platform::posix {

/// Removes the folder `name` of `parent` with everything in it, holding one
/// descriptor at a time whatever the depth: a step up goes through ".." and
/// is checked to reach the folder it came from. A folder that lies on
/// another volume or mount than `parent` (a mount point) is never entered:
/// it stays with the folders that hold it, everything else goes, and the
/// first one is what fails the removal. `shown` names the folder in
/// failures.
Failure remove_folder_tree(int parent, const std::string &name, const Path &shown);

} // namespace platform::posix
