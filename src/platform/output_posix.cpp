#include "platform/output.h"
#include "platform/posix_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

const std::string_view line_ending = "\n";

AppendFile::AppendFile(AppendFile &&other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = -1;
}

AppendFile &AppendFile::operator=(AppendFile &&other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

void AppendFile::close() {
  if (handle_ != -1)
    ::close(static_cast<int>(handle_));
  handle_ = -1;
}

Failure AppendFile::open(const Path &path) {
  close();
  path_ = path;
  // No link is followed and nothing is waited for (a FIFO without a reader
  // fails at once); only a regular file is written to.
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == ELOOP)
      return SystemError{ErrorKind::invalid_input,
                         "open(" + in_quotes(path.string()) + "): it is a symbolic link"};
    return errno_error("open(" + in_quotes(path.string()) + ")");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return SystemError{ErrorKind::invalid_input,
                       in_quotes(path.string()) + " is not a regular file"};
  }
  handle_ = fd;
  return std::nullopt;
}

Failure AppendFile::write(std::string_view bytes) {
  return write_all(static_cast<int>(handle_), bytes, path_.string());
}

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

} // namespace platform
