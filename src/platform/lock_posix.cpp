#include "platform/lock.h"
#include "platform/posix_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform {

namespace {

/// How many times a lock file that is removed or replaced as it is locked is
/// opened anew before the run gives up on it.
constexpr int LOCK_ATTEMPTS = 10;

// Never through a link, and never blocked by a FIFO put in its place.
constexpr int OPEN_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

/// Opens the lock file at `path`, creating it when missing; for reading
/// alone where writing is refused (another user's file, a read-only volume),
/// as a lock needs no write. -1 and errno on failure: the first open's when
/// the file is missing and cannot be made.
int open_lock_file(const Path &path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | OPEN_FLAGS, 0644);
  if (fd >= 0 || (errno != EACCES && errno != EPERM && errno != EROFS))
    return fd;
  const int refused = errno;
  fd = ::open(path.c_str(), O_RDONLY | OPEN_FLAGS);
  if (fd < 0 && errno == ENOENT)
    errno = refused;
  return fd;
}

/// Whether `named`, what is at the lock's path now, is the file `held`.
bool same_file(const struct stat &named, const struct stat &held) {
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

} // namespace

FileLock::State FileLock::acquire(const Path &path) {
  handle_.reset();
  folder_handle_.reset();
  const std::string shown = in_quotes(path.string());
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    Fd file(open_lock_file(path));
    const int fd = file.get();
    if (!file) {
      failure_ = errno_error("open(" + shown + ")");
      // A file there that cannot be opened may be another user's, locked by
      // that user's run. Nothing there, or no file, is no lock of anyone's.
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? State::unavailable : State::unopenable;
      if (S_ISREG(st.st_mode))
        return State::unopenable;
      failure_ = SystemError{ErrorKind::invalid_input, shown + " is not a file"};
      return State::unavailable;
    }
    struct stat held;
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      failure_ = SystemError{ErrorKind::invalid_input, shown + " is not a file"};
      return State::unavailable;
    }
    if (retry_after_signal(::flock, fd, LOCK_EX | LOCK_NB) != 0) {
      const bool busy = errno == EWOULDBLOCK;
      failure_ = errno_error("flock(" + shown + ")");
      return busy ? State::busy : State::unavailable;
    }
    // A lock file removed or replaced since it was opened is no longer the
    // lock: another run may hold the one there now, or take it.
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0 || !same_file(named, held))
      continue;
    handle_.reset(file.release());
    // Made under a strict umask, or by an earlier updater, it may be
    // unreadable to other users, whose runs could then not lock it. A
    // failure (a read-only volume) changes nothing.
    if (held.st_uid == ::geteuid() && (held.st_mode & 0444) != 0444)
      ::fchmod(fd, (held.st_mode & 07777) | 0444);
    // Nothing keeps the file from being removed while it is held, and a run
    // that found it gone would make and lock another: the folder's own lock
    // keeps that run out. Where folders cannot be locked, the file alone is.
    Fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
    if (folder && retry_after_signal(::flock, folder.get(), LOCK_EX | LOCK_NB) == 0) {
      folder_handle_.reset(folder.release());
    } else if (folder && errno == EWOULDBLOCK) {
      failure_ = errno_error("flock(" + in_quotes(path.parent_path().string()) + ")");
      handle_.reset();
      return State::busy;
    }
    return State::held;
  }
  failure_ = SystemError{ErrorKind::busy, shown + " was replaced each time it was locked (" +
                                              std::to_string(LOCK_ATTEMPTS) + " times)"};
  return State::unopenable;
}

} // namespace platform
