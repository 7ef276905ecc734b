#pragma once

#include "platform/files.h"
#include "platform/handle.h"

#include <string>

namespace platform {

/// An exclusive lock on a file, held until the object goes or the process
/// ends: the system drops it with the process, so a killed run leaves no
/// stale lock behind. The file itself is never removed.
///
/// The lock is the file at the path: a file locked once it is no longer
/// there (removed or replaced since it was opened) is let go and the one
/// there now is locked instead. While it is held, the file cannot be removed
/// on Windows; on POSIX, where nothing keeps a file from being removed, the
/// folder that holds it is locked too, so that a lock file made anew beside a
/// held one lets no second holder in.
class FileLock {
public:
  enum class State {
    held, ///< this process holds the lock
    busy, ///< another process holds it
    /// A lock file is there but cannot be opened to be locked (another
    /// user's, with no permission for this one): it is taken as held by
    /// another run. `failure()` says why.
    unopenable,
    /// No lock can be had, and none can be held by another either: the file
    /// is missing and cannot be made (a read-only folder), or what is at the
    /// path is no file (a folder, a link, a FIFO). `failure()` says why.
    unavailable
  };

  FileLock() = default;
  FileLock(FileLock &&other) noexcept = default;
  FileLock &operator=(FileLock &&other) noexcept = default;

  /// Takes the lock on `path` without waiting, creating the file when it is
  /// missing, readable by every user (a lock needs no more). The file is
  /// opened for reading alone where writing is refused (another user's file,
  /// a read-only volume). A link, a folder or anything else that is not a
  /// plain file at `path` is not used.
  State acquire(const Path &path);

  /// Why the last `acquire` did not give the lock.
  const SystemError &failure() const { return failure_; }

private:
  // Closing a handle drops its lock; the file's goes first.
  SystemHandle folder_handle_; // the locked folder (POSIX only)
  SystemHandle handle_;        // the locked file
  SystemError failure_;
};

} // namespace platform
