#pragma once

#include "platform/files.h"

#include <cstdint>
#include <string>

namespace platform {

/// An exclusive lock on a file, held until the object goes or the process
/// ends: the system drops it with the process, so a killed run leaves no
/// stale lock behind. The file itself is never removed.
class FileLock {
public:
  enum class State {
    held,       ///< this process holds the lock
    busy,       ///< another process holds it
    unavailable ///< the lock file cannot be made or used; `failure()` says why
  };

  FileLock() = default;
  FileLock(FileLock &&other) noexcept;
  FileLock &operator=(FileLock &&other) noexcept;
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  ~FileLock();

  /// Takes the lock on `path` without waiting, creating the file when it is
  /// missing. A link, a folder or anything else that is not a plain file at
  /// `path` is not used.
  State acquire(const Path &path);

  /// Why the last `acquire` found the lock unavailable.
  const SystemError &failure() const { return failure_; }

private:
  void release();

  std::intptr_t handle_ = -1; // a file descriptor, or a HANDLE on Windows
  SystemError failure_;
};

} // namespace platform
