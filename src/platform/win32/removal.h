#pragma once

// Removing files, folders and trees on Windows, by whole path, once the
// folders on the way are held. Each removal that another program refuses
// for a moment is tried again as `retry` does.

#include "platform/error.h"
#include "platform/files.h"

namespace platform::win32 {

/// Removes a file, a link, or a folder that is empty.
Failure remove_entry(const Path &path, HoldWaits &waits);

/// Removes a folder, only when it is empty.
Failure remove_empty_directory(const Path &path, HoldWaits &waits);

/// Removes whatever is at `path` with everything in it; a link or junction
/// is removed, never what it points to, and a folder of another volume in
/// it is not entered: it stays, with the folders that hold it, and fails
/// the removal. Nothing there is not a failure.
Failure remove_tree(const Path &path, HoldWaits &waits);

} // namespace platform::win32
