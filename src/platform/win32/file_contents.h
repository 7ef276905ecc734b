#pragma once

// Reading and writing a file's contents on Windows, by whole path, once the
// folders on the way are held; the last step is never followed.

#include "platform/error.h"
#include "platform/files.h"
#include "platform/win32/win32_support.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

/// Whether the open `file` is a plain file on disk: no folder, device, pipe or
/// reparse point. Fills `information` when it can be read.
bool is_file_on_disk(const ScopedHandle &file, BY_HANDLE_FILE_INFORMATION &information);

/// Reads the regular file at `path`, of at most `max_size` bytes, its last
/// step not followed.
Result<std::string> read_regular_file(const Path &path, std::size_t max_size, HoldWaits &waits);

/// Makes the file `path`, where nothing may be, holding `contents`.
Failure write_new_file(const Path &path, std::string_view contents, BaseFolder::Contents reach);

/// The fingerprint of the regular file at `path`, its last step not
/// followed; nothing when it is no regular file or cannot be read.
std::optional<std::string> fingerprint_of_file(const Path &path);

} // namespace platform::win32
