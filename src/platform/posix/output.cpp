#include "platform/output.h"
#include "platform/posix/posix_util.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

const std::string_view line_ending = "\n";

std::uint64_t AppendFile::size() const {
  struct stat st;
  if (!handle_ || ::fstat(static_cast<int>(handle_.get()), &st) != 0 || st.st_size < 0)
    return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Failure AppendFile::write(std::string_view bytes) {
  return write_all(static_cast<int>(handle_.get()), bytes, path_.string());
}

namespace {

/// Whether a write to the standard error stream can wait for someone else:
/// a pipe, a socket or a terminal can; a file or the null device cannot.
bool stderr_may_wait() {
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0)
    return true;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDERR_FILENO) != 0;
}

} // namespace

ConsoleWrite write_stderr(std::string_view bytes, std::chrono::milliseconds bound) {
  // Looked at once: the stream is the one that the run was started with.
  static const bool may_wait = stderr_may_wait();
  if (!may_wait) {
    while (!bytes.empty()) {
      const ssize_t written =
          retry_after_signal(::write, STDERR_FILENO, bytes.data(), bytes.size());
      if (written <= 0)
        return ConsoleWrite::failed;
      bytes.remove_prefix(static_cast<size_t>(written));
    }
    return ConsoleWrite::shown;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!bytes.empty()) {
    // A pipe that poll finds writable has room for PIPE_BUF bytes at least,
    // so a write of that many never waits for its reader; a file, a
    // terminal or a socket takes them likewise.
    pollfd stream{STDERR_FILENO, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int ready = retry_after_signal(
        ::poll, &stream, nfds_t{1},
        static_cast<int>(std::max<long long>(0, static_cast<long long>(left.count()))));
    if (ready < 0)
      return ConsoleWrite::failed;
    if (ready == 0)
      return ConsoleWrite::dropped;
    const ssize_t written = retry_after_signal(::write, STDERR_FILENO, bytes.data(),
                                               std::min<std::size_t>(bytes.size(), PIPE_BUF));
    if (written <= 0)
      return ConsoleWrite::failed;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return ConsoleWrite::shown;
}

// Each write here is made before `write_stderr` returns.
bool stderr_write_pending() { return false; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

Character decode_character(std::string_view text) {
  // Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t lowest = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code_point = lead & 0x1f, lowest = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code_point = lead & 0x0f, lowest = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code_point = lead & 0x07, lowest = 0x10000;
  } else {
    return {};
  }
  if (text.size() < length)
    return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80)
      return {};
    code_point = (code_point << 6) | (byte(i) & 0x3f);
  }
  if (code_point < lowest || code_point > 0x10ffff ||
      (code_point >= 0xd800 && code_point <= 0xdfff))
    return {};
  return {length, code_point};
}

} // namespace platform
