#pragma once

// Shared by the POSIX sources of this folder only.

#include "platform/error.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace platform {

inline ErrorKind kind_of_errno(int error) {
  switch (error) {
  case EACCES:
  case EPERM:
  case EROFS:
  case EBUSY:
  case ETXTBSY:
    return ErrorKind::access_denied;
  case ENOENT:
  case ENOTDIR:
    return ErrorKind::not_found;
  case EEXIST:
  case ENOTEMPTY:
    return ErrorKind::already_exists;
  default:
    return ErrorKind::other;
  }
}

/// `call` names the call and its arguments, e.g. `rename("a", "b")`.
inline SystemError errno_error(const std::string &call, int error = errno) {
  return {kind_of_errno(error), call + ": " + std::strerror(error)};
}

inline std::string in_quotes(const std::string &text) { return "\"" + text + "\""; }

/// Writes all of `bytes` to `fd`; `name` names the file in a failure.
inline Failure write_all(int fd, std::string_view bytes, const std::string &name) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return errno_error("write(" + in_quotes(name) + ")");
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return std::nullopt;
}

} // namespace platform
