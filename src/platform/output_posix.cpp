#include "platform/output.h"
#include "platform/posix_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

const std::string_view line_ending = "\n";

Failure AppendFile::open(const Path &path) {
  handle_.reset();
  path_ = path;
  // No link is followed and nothing is waited for (a FIFO without a reader
  // fails at once); only a regular file is written to.
  Fd file(::open(path.c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                 0644));
  if (!file) {
    if (errno == ELOOP)
      return SystemError{ErrorKind::invalid_input,
                         "open(" + in_quotes(path.string()) + "): it is a symbolic link"};
    return errno_error("open(" + in_quotes(path.string()) + ")");
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return SystemError{ErrorKind::invalid_input,
                       in_quotes(path.string()) + " is not a regular file"};
  // A second name may be a file's anywhere on the volume: a hard link is
  // refused, as no-follow opens do not see one.
  if (st.st_nlink > 1)
    return SystemError{ErrorKind::invalid_input, in_quotes(path.string()) + " has " +
                                                     std::to_string(st.st_nlink) +
                                                     " names (hard links); it is not written to"};
  handle_.reset(file.release());
  return std::nullopt;
}

std::uint64_t AppendFile::size() const {
  struct stat st;
  if (!handle_ || ::fstat(static_cast<int>(handle_.get()), &st) != 0 || st.st_size < 0)
    return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Failure AppendFile::write(std::string_view bytes) {
  return write_all(static_cast<int>(handle_.get()), bytes, path_.string());
}

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = retry_after_signal(::write, STDERR_FILENO, bytes.data(), bytes.size());
    if (written <= 0)
      return;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
}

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
