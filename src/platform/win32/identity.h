#pragma once

// What the Windows file layer tells of a file's identity and of its volume.

#include "platform/files.h"
#include "platform/win32/win32_support.h"

#include <optional>
#include <string>

namespace platform::win32 {

/// What `BaseFolder::identity_of` tells of the entry at `path`, its last
/// step not followed; the 128-bit number is asked for only on a volume that
/// may give one (`wide_numbers`).
std::optional<std::string> identity_of(const Path &path, bool wide_numbers);

/// The same of the entry `name` in the open folder `folder`, one step taken
/// as written.
std::optional<std::string> identity_in(HANDLE folder, const Path &name, bool wide_numbers);

/// The name of the file system of the volume that holds `path`, in lower
/// case ("ntfs", "refs", "fat32", "exfat"), or nothing when it cannot be told.
std::optional<std::wstring> volume_kind(const Path &path);

/// Whether identities of files on the volume that holds `path` take the
/// 128-bit number: only ReFS gives numbers wider than 64 bits, and where the
/// kind cannot be told, the wide number is asked for too.
bool wide_numbers_at(const Path &path);

/// The serial number of the volume that holds the open `file`; nothing when
/// the system cannot tell it.
std::optional<DWORD> volume_serial(HANDLE file);

} // namespace platform::win32
