#pragma once

// What the Windows file layer tells of a file's identity and of its volume.

#include "platform/files.h"
#include "platform/win32/win32_support.h"

#include <optional>
#include <string>
#include <vector>

namespace platform::win32 {

/// What `BaseFolder::identity_of` tells of the entry at `path`, its last
/// step not followed; the 128-bit number is asked for only on a volume that
/// may give one (`wide_numbers`).
std::optional<std::string> identity_of(const Path &path, bool wide_numbers);

/// The same of the entry `name` in the open folder `folder`, one step taken
/// as written.
std::optional<std::string> identity_in(HANDLE folder, const Path &name, bool wide_numbers);

/// What the listing of the open folder `folder` tells of one name asked.
struct ListedIdentity {
  /// Whether the listing tells it as an open would: a file found, or a name
  /// that the whole listing lacks.
  bool told = false;
  std::optional<std::string> identity; ///< as `identity_in` gives it; nothing when missing
};

/// What the listing of the open folder `folder` tells of the entries
/// `names` (one step each), in their order, with 64-bit numbers: the number,
/// size and time of last change of many files in each request. A name is
/// left untold where only an open can tell it the same: a folder or link
/// there, a name that is not plain ASCII (whose letter case the file system
/// folds by its own table), one that Windows reads otherwise than as written
/// (with dots or blanks at its end, or as `name_refusal` tells: a device, a
/// short name), or a listing stopped short,
/// since no more than some entries for each name asked are read. The
/// number is the file's own; the size and time are those that the folder's
/// entry holds, which NTFS brings up to date as the file is closed, for the
/// name that it was written through: only a file open for writing, or
/// written through a second name (a hard link), may show older ones than an
/// open would, and a roll-back then takes the update's own file for one
/// changed since, which it keeps.
std::vector<ListedIdentity> listed_identities(HANDLE folder, const std::vector<Path> &names);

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
