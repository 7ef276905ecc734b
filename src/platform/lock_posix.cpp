#include "platform/lock.h"
#include "platform/posix_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace platform {

void FileLock::release() {
  if (handle_ != -1)
    ::close(static_cast<int>(handle_)); // closing the descriptor drops the lock
  handle_ = -1;
}

FileLock::State FileLock::acquire(const Path &path) {
  release();
  // Never through a link, and never blocked by a FIFO put in its place.
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | flags, 0644);
  if (fd < 0 && errno == EACCES)
    fd = ::open(path.c_str(), O_RDONLY | flags); // made by another user: a lock needs no write
  if (fd < 0) {
    failure_ = errno_error("open(" + in_quotes(path.string()) + ")");
    return State::unavailable;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    failure_ = SystemError{ErrorKind::invalid_input, in_quotes(path.string()) + " is not a file"};
    ::close(fd);
    return State::unavailable;
  }
  if (retry_after_signal(::flock, fd, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    failure_ = errno_error("flock(" + in_quotes(path.string()) + ")");
    ::close(fd);
    return busy ? State::busy : State::unavailable;
  }
  handle_ = fd;
  return State::held;
}

} // namespace platform
