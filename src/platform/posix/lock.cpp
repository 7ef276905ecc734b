#include "platform/lock.h"
#include "platform/posix/posix_util.h"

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

/// The byte of the lock file and of the folder whose shared lock is the
/// holder's flag. It is an open file description's lock (OFD), which goes
/// with the descriptor that holds the lock, never with another descriptor
/// of the same file that the process closes; the system keeps it apart from
/// the lock itself (flock).
struct flock flag_range(short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return range;
}

/// Opens the lock file at `path`, making it when missing (`made` says so);
/// for reading alone where writing is refused (another user's file, a
/// read-only volume), as a lock needs no write. -1 and errno on failure:
/// ENOENT when the file was there and is gone, the first open's error when
/// it is missing and cannot be made.
int open_lock_file(const Path &path, bool &made) {
  made = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | OPEN_FLAGS, 0644);
  if (fd >= 0) {
    made = true;
    return fd;
  }
  const int creating = errno;
  fd = ::open(path.c_str(), O_RDWR | OPEN_FLAGS);
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    fd = ::open(path.c_str(), O_RDONLY | OPEN_FLAGS);
  if (fd < 0 && errno == ENOENT && creating != EEXIST)
    errno = creating;
  return fd;
}

/// Whether `named`, what is at the lock's path now, is the file `held`.
bool same_file(const struct stat &named, const struct stat &held) {
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

/// Whether `fd` may be written to: opened for writing, a plain file of one
/// name (never a second name of another file).
bool writable_lock_file(int fd) {
  struct stat st;
  return (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR && ::fstat(fd, &st) == 0 &&
         S_ISREG(st.st_mode) && st.st_nlink == 1;
}

/// Whether another process has raised its flag on `fd`'s file. Only a
/// shared lock counts: where the system emulates the lock itself with byte
/// ranges (NFS), the holder's exclusive one says nothing.
bool flag_raised_on(int fd) {
  struct flock range = flag_range(F_WRLCK);
  return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type == F_RDLCK;
}

} // namespace

FileLock::FolderLock FileLock::lock_folder(const Path &path) {
  Fd folder(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  if (!folder)
    return FolderLock::none;
  if (retry_after_signal(::flock, folder.get(), LOCK_EX | LOCK_NB) == 0) {
    folder_handle_.reset(folder.release());
    return FolderLock::taken;
  }
  if (errno != EWOULDBLOCK)
    return FolderLock::none;
  holder_flag_ = flag_raised_on(folder.get());
  return FolderLock::busy;
}

// The lock's steps in their order, each with what its failure means for the
// run: clearer read down in one place than split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
FileLock::State FileLock::acquire(const Path &path, const std::function<void()> &opened) {
  let_go();
  holder_flag_ = false;
  const std::string shown = in_quotes(path.string());
  const SystemError not_a_file{ErrorKind::invalid_input, shown + " is not a file"};
  for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
    bool made = false;
    Fd file(open_lock_file(path, made));
    if (!file) {
      if (errno == ENOENT && attempt + 1 < LOCK_ATTEMPTS)
        continue; // removed as it was opened
      failure_ = errno_error("open(" + shown + ")");
      // A file there that cannot be opened may be another user's, locked by
      // that user's run.
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0)
        return without_lock_file(path, false);
      if (S_ISREG(st.st_mode))
        return State::unopenable;
      failure_ = not_a_file;
      return without_lock_file(path, true);
    }
    const int fd = file.get();
    if (opened)
      opened();
    struct stat held;
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      failure_ = not_a_file;
      return without_lock_file(path, true);
    }
    if (retry_after_signal(::flock, fd, LOCK_EX | LOCK_NB) != 0) {
      failure_ = errno_error("flock(" + shown + ")");
      // A file that cannot be locked (a volume without locks) is no one's
      // lock either.
      if (errno != EWOULDBLOCK)
        return without_lock_file(path, false);
      holder_flag_ = flag_raised_on(fd);
      return State::busy;
    }
    // A lock file removed or replaced since it was opened is no longer the
    // lock: another run may hold the one there now, or take it.
    struct stat named;
    if (::lstat(path.c_str(), &named) != 0 || !same_file(named, held))
      continue;
    // Made under a strict umask it may be unreadable to other users, whose
    // runs could then not lock it. Only a file that this run made is
    // changed, never one found there (a second name of another file). A
    // failure (a read-only volume) changes nothing.
    if (made && (held.st_mode & 0444) != 0444 && writable_lock_file(fd))
      ::fchmod(fd, (held.st_mode & 07777) | 0444);
    // Nothing keeps the file from being removed while it is held, and a run
    // that found it gone would make and lock another: the folder's own lock
    // keeps that run out. Where folders cannot be locked, the file alone is.
    switch (lock_folder(path)) {
    case FolderLock::busy:
      failure_ = errno_error("flock(" + in_quotes(path.parent_path().string()) + ")");
      return State::busy;
    case FolderLock::taken:
    case FolderLock::none:
      break;
    }
    handle_.reset(file.release());
    return State::held;
  }
  failure_ = SystemError{ErrorKind::busy, shown + " was replaced each time it was locked (" +
                                              std::to_string(LOCK_ATTEMPTS) + " times)"};
  return State::unopenable;
}

bool FileLock::raise_flag() noexcept {
  // On each lock held: a run that finds the file busy looks at the file's
  // flag, one that finds the folder busy (whatever stands at the path) at
  // the folder's.
  bool raised = false;
  for (const SystemHandle *held : {&handle_, &folder_handle_}) {
    struct flock range = flag_range(F_RDLCK);
    if (held->valid() && ::fcntl(static_cast<int>(held->get()), F_OFD_SETLK, &range) == 0)
      raised = true;
  }
  return raised;
}

void FileLock::let_go() noexcept {
  // Each lock goes before its flag (closing a descriptor drops the flag
  // first): a run that finds the lock busy meanwhile still sees the flag of
  // a holder that raised it. A flag that outlives its lock a moment only
  // makes a run that sees it look again.
  for (const SystemHandle *held : {&handle_, &folder_handle_})
    if (held->valid())
      ::flock(static_cast<int>(held->get()), LOCK_UN);
  handle_.reset();
  folder_handle_.reset();
}

} // namespace platform
