#include "platform/process_setup.h"
#include "platform/posix/posix_util.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace platform {

void prepare_process() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1)
      continue;
    // The lowest free descriptor is this one; anything else is closed again.
    Fd opened(::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY));
    if (opened.get() == fd)
      opened.release();
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Ignored by whatever started the updater, the end of a child would be
  // reaped by the system with its status lost: the manager's start is
  // watched for how it ends.
  ::signal(SIGCHLD, SIG_DFL);
}

} // namespace platform
