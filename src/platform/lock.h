#pragma once

#include "platform/files.h"
#include "platform/handle.h"

#include <functional>

namespace platform {

/// An exclusive lock on a file, held until the object goes or the process
/// ends: the system drops it with the process, so a killed run leaves no
/// stale lock behind. The file itself is never removed.
///
/// The lock is the file at the path: a file locked once it is no longer
/// there (removed or replaced since it was opened) is let go and the one
/// there now is locked instead. The folder that holds the file is locked too
/// (on POSIX the folder itself, on Windows a system-wide mutex named after
/// the folder's identity), so that a lock file removed or replaced beside a
/// held one, or something that is no file standing at its path, lets no
/// second holder in.
class FileLock {
public:
  enum class State {
    held, ///< this process holds the lock
    /// This process holds the folder's lock, which keeps every other holder
    /// out, but no lock file: none is there and none can be made (a
    /// read-only folder), or what is at the path is no file (a folder, a
    /// link, a FIFO). `failure()` says why.
    folder_held,
    busy, ///< another process holds it
    /// A lock file is there but cannot be opened to be locked (another
    /// user's, with no permission for this one), or something that is no
    /// file is there and the folder cannot be locked: it is taken as held by
    /// another run. `failure()` says why.
    unopenable,
    /// No lock can be had, and none can be held by another either: the file
    /// is missing and cannot be made, and the folder cannot be locked.
    /// `failure()` says why.
    unavailable
  };

  FileLock() = default;
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  ~FileLock();

  /// Takes the lock on `path` without waiting, creating the file when it is
  /// missing, readable by every user (a lock needs no more). The file is
  /// opened for reading alone where writing is refused (another user's file,
  /// a read-only volume). A link, a folder or anything else that is not a
  /// plain file at `path` is not used. `opened`, when given, is called once
  /// the file is open and before it is locked: a test changes the file there.
  State acquire(const Path &path, const std::function<void()> &opened = {});

  /// Why the last `acquire` did not give the lock, or gave only the folder's.
  const SystemError &failure() const { return failure_; }

  /// Raises the holder's flag on the lock held (`held` or `folder_held`),
  /// for a process that finds it busy to see: on POSIX a shared lock of a
  /// byte of the lock file and of the folder, on Windows the ownership of
  /// the folder's mutex. It needs no right to write, so it is raised
  /// whatever stands at the path and whoever made the file; and it is a lock
  /// of the holder's own, which goes when the holder lets go or ends, so no
  /// flag outlives its holder. Returns whether it was raised.
  bool raise_flag() noexcept;

  /// Whether the holder had raised its flag when the last `acquire` found
  /// the lock busy.
  bool holder_flag() const { return holder_flag_; }

private:
  /// The lock of the folder that holds `path`: taken, held by another
  /// process, or none when the folder cannot be locked.
  enum class FolderLock { taken, busy, none };
  FolderLock lock_folder(const Path &path);
  /// Where no lock file can be had at `path`, the folder's lock decides;
  /// `something_there` says that something that is no usable file stands
  /// at the path.
  State without_lock_file(const Path &path, bool something_there);
  /// Drops both locks, the file's first, and the flag with them.
  void let_go() noexcept;

  SystemHandle folder_handle_; // the folder's lock
  SystemHandle handle_;        // the locked file
  SystemError failure_;
  bool holder_flag_ = false;
};

} // namespace platform
