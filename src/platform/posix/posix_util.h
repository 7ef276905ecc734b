#pragma once

// The POSIX room of the platform layer: each system service's POSIX part.
// What it holds, a source per concern:
//   posix_util.h        what the sources here share: descriptors, errno
//                       text, calls retried after a signal;
//   clock.cpp, handle.cpp, memory.cpp, output.cpp, process.cpp,
//   process_setup.cpp, stop_request.cpp, lock.cpp
//                       the services of their shared headers in src/platform/;
// and the file layer (`BaseFolder`, declared by files.h):
//   names.cpp           the rules of file names;
//   paths.cpp           paths as text, and the working folder;
//   no_follow_walk.*    the one way from the base folder to an entry, no link
//                       followed;
//   watched_folders.*   folders below the base kept open while watched;
//   folder_reader.h     a folder's entries read straight from the system;
//   tree_removal.*      a folder removed with everything in it;
//   identity.*          a file's identity and its volume's kind;
//   real_base_folder.cpp  the folder's operations, made of the above.
// Included by the sources of this folder only.

#include "platform/error.h"
#include "platform/handle.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace platform {

/// A descriptor as the POSIX calls take it, closed as every system handle is.
struct FdTraits {
  using type = int;
  static constexpr type invalid() { return -1; }
  static bool is_valid(type fd) { return fd >= 0; }
  static void close(type fd) { SystemHandleTraits::close(fd); }
};
/// An owned descriptor.
using Fd = ScopedHandle<FdTraits>;

/// Closes `fd` now, for a caller that needs to know whether the close
/// failed; false, with errno set, when it did.
inline bool close_now(Fd &fd) { return ::close(fd.release()) == 0; }

inline ErrorKind kind_of_errno(int error) {
  switch (error) {
  case EACCES:
  case EPERM:
    return ErrorKind::access_denied;
  case ENOENT:
    return ErrorKind::not_found;
  case ENOTDIR:
    return ErrorKind::not_a_directory;
  case EISDIR:
    return ErrorKind::is_a_directory;
  case EEXIST:
    return ErrorKind::already_exists;
  case ENOTEMPTY:
    return ErrorKind::not_empty;
  case EROFS:
    return ErrorKind::read_only_file_system;
  case ENOSPC:
  case EDQUOT:
    return ErrorKind::no_space;
  case EBUSY:
  case ETXTBSY:
    return ErrorKind::busy;
  case ELOOP:
    return ErrorKind::is_a_link;
  case ENAMETOOLONG:
    return ErrorKind::name_too_long;
  case EXDEV:
    return ErrorKind::cross_device;
  case EIO:
    return ErrorKind::io_error;
  case EINVAL:
    return ErrorKind::invalid_input;
  default:
    return ErrorKind::other;
  }
}

/// `call` names the call and its arguments, e.g. `rename("a", "b")`.
inline SystemError errno_error(const std::string &call, int error = errno) {
  return {kind_of_errno(error), call + ": " + std::strerror(error)};
}

inline std::string in_quotes(const std::string &text) { return "\"" + text + "\""; }

/// Calls `call` with `args` again while it fails with EINTR (a signal came
/// first), and gives its last result.
template <typename Call, typename... Args> auto retry_after_signal(Call call, Args... args) {
  decltype(call(args...)) result;
  do
    result = call(args...);
  while (result == -1 && errno == EINTR);
  return result;
}

/// Writes all of `bytes` to `fd`; `name` names the file in a failure.
inline Failure write_all(int fd, std::string_view bytes, const std::string &name) {
  while (!bytes.empty()) {
    const ssize_t written = retry_after_signal(::write, fd, bytes.data(), bytes.size());
    if (written < 0)
      return errno_error("write(" + in_quotes(name) + ")");
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return std::nullopt;
}

} // namespace platform
