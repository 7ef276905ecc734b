#pragma once

#include "platform/files.h"
#include "platform/handle.h"

#include <functional>
#include <string>
#include <string_view>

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
  FileLock(FileLock &&other) noexcept = default;
  FileLock &operator=(FileLock &&other) noexcept = default;

  /// Takes the lock on `path` without waiting, creating the file when it is
  /// missing, readable by every user (a lock needs no more). The file is
  /// opened for reading alone where writing is refused (another user's file,
  /// a read-only volume). A link, a folder or anything else that is not a
  /// plain file at `path` is not used. `opened`, when given, is called once
  /// the file is open and before it is locked: a test changes the file there.
  State acquire(const Path &path, const std::function<void()> &opened = {});

  /// Why the last `acquire` did not give the lock, or gave only the folder's.
  const SystemError &failure() const { return failure_; }

  /// What the holder left in the lock file (`leave_note`), when the last
  /// `acquire` found it busy; empty when it left nothing, or when the lock
  /// was held through the folder alone.
  const std::string &holder_note() const { return holder_note_; }

  /// Leaves `note` in the held lock file for a run that finds it busy to
  /// read, replacing any earlier one. Written only into a lock file of one
  /// name opened for writing; returns whether it was written.
  bool leave_note(std::string_view note);

private:
  /// The lock of the folder that holds `path`: taken, held by another
  /// process, or none when the folder cannot be locked.
  enum class FolderLock { taken, busy, none };
  FolderLock lock_folder(const Path &path);
  /// Where no lock file can be had at `path`, the folder's lock decides;
  /// `something_there` says that something that is no usable file stands
  /// at the path.
  State without_lock_file(const Path &path, bool something_there);

  // Closing a handle drops its lock; the file's goes first.
  SystemHandle folder_handle_; // the folder's lock
  SystemHandle handle_;        // the locked file
  SystemError failure_;
  std::string holder_note_;
};

} // namespace platform
