#include "platform/output.h"
#include "platform/posix_util.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace platform {

const std::string_view line_ending = "\n";

namespace {
// A console that has gone (a closed pipe) must not end the run: with SIGPIPE
// ignored, a write there fails instead, and the run goes on.
const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
} // namespace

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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return errno_error("open(" + in_quotes(path.string()) + ")");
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
