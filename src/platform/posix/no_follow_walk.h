#pragma once

// The one way from the base folder to what is in it, with no link followed
// on any step: every operation of the POSIX file layer reaches what it acts
// on through `Way`.

#include "platform/error.h"
#include "platform/files.h"
#include "platform/posix/posix_util.h"

#include <fcntl.h>

#include <cerrno>

namespace platform::posix {

class WatchedFolders;

/// A folder's descriptor for one operation: its own, closed at the
/// operation's end, or borrowed (the base folder's, or one kept open).
struct FolderFd {
  static FolderFd owned(int fd) {
    FolderFd folder;
    folder.fd = fd;
    folder.own.reset(fd);
    return folder;
  }
  static FolderFd borrowed(int fd) {
    FolderFd folder;
    folder.fd = fd;
    return folder;
  }
  int get() const { return fd; }
  bool valid() const { return fd >= 0; }

  int fd = -1;
  Fd own; ///< holds `fd` when it is this one's own
};

/// A failure of `call` on `path`, in words that say what a refused link is.
SystemError error_on(const char *call, const Path &path, int error);

/// Opens the folder `relative` below the folder `base` with no link on any
/// of its steps; `flags` is O_PATH, or O_RDONLY for a folder to be flushed.
/// The folder itself when `relative` is empty. -1 and errno on failure.
FolderFd open_folder_beneath(int base, const Path &relative, int flags);

/// An entry that an operation acts on: the folder that holds it, reached
/// from the base folder with no link followed on the way, and its name in
/// that folder.
struct ReachedEntry {
  int folder;
  const char *name;
};

/// Why the folder that holds an entry was not reached: the call that
/// failed, the path it was given, and its errno.
struct Unreached {
  const char *call;
  Path path;
  int error;
  SystemError failure() const { return error_on(call, path, error); }
};

inline Failure failure_of(const Unreached &way) { return way.failure(); }

/// What an operation that only tells whether it found something gives when
/// the way is not there.
template <typename Answer> Answer nothing(const Unreached &) { return Answer(); }

/// The way from the base folder to what is in it, made at the start of each
/// operation. It opens the folder that holds an entry with no link followed
/// on any step (or takes it from the folders kept open), and hands it to the
/// operation, which acts on the entry by its name there and follows no link
/// at it either. So a link on the way fails the operation, and a link at its
/// end is itself what is acted on.
class Way {
public:
  /// The way from the base folder at `base_path`, open as `base` (-1 when it
  /// could not be opened, for the reason `base_error`), through the folders
  /// that `folders` keeps open; starts an operation of theirs.
  Way(const Path &base_path, int base, int base_error, WatchedFolders &folders);

  /// Gives `operation(ReachedEntry)` for the entry `relative`; or, when the
  /// folder that holds it is not reached, `unreached(Unreached)`.
  template <typename Operation, typename Otherwise>
  auto to(const Path &relative, Operation operation, Otherwise unreached) const {
    if (base_ < 0)
      return unreached(Unreached{"open", base_path_, base_error_});
    const Path name = relative.filename();
    const Path parent = relative.parent_path();
    if (name.empty() || name == "." || name == "..")
      return unreached(Unreached{"openat", base_path_ / parent, EINVAL});
    const FolderFd folder = holder(parent);
    if (!folder.valid())
      return unreached(Unreached{"openat", base_path_ / parent, errno});
    return operation(ReachedEntry{folder.get(), name.c_str()});
  }

  /// The same for an operation that gives a `Failure`.
  template <typename Operation> Failure to(const Path &relative, Operation operation) const {
    return to(relative, operation, failure_of);
  }

  /// Gives `operation(fd)` for the folder `relative` itself (empty: the base
  /// folder), opened for reading on the way above; or `unreached`.
  template <typename Operation, typename Otherwise>
  auto into(const Path &relative, Operation operation, Otherwise unreached) const {
    const auto opened = [&](int folder, const char *name) {
      const Fd fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd)
        return unreached(Unreached{"openat", base_path_ / relative, errno});
      return operation(fd.get());
    };
    if (!relative.empty())
      return to(
          relative, [&](ReachedEntry entry) { return opened(entry.folder, entry.name); },
          unreached);
    if (base_ < 0)
      return unreached(Unreached{"open", base_path_, base_error_});
    return opened(base_, ".");
  }

private:
  /// The folder `parent` (empty: the base folder), reached with no link
  /// followed; not valid, with errno set, when it is not reached.
  FolderFd holder(const Path &parent) const;

  const Path &base_path_;
  int base_;
  int base_error_;
  WatchedFolders *folders_;
};

} // namespace platform::posix
