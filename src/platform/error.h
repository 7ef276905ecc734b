#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform {

/// What a failed system call ran into, as the run log names it. Each kind
/// is one cause an operator can act on; `other` is any cause not told apart.
enum class ErrorKind {
  access_denied,         ///< no permission
  not_found,             ///< nothing at the path, or at a folder on its way
  not_a_directory,       ///< a file stands where the path needs a folder
  is_a_directory,        ///< a folder stands where the call needs a file
  already_exists,        ///< something is already at the path
  not_empty,             ///< a folder that still holds something
  read_only_file_system, ///< the volume takes no writes
  no_space,              ///< the volume, or the user's quota, is full
  sharing_violation,     ///< another program has the file open (Windows)
  locked,                ///< another program holds a lock on the file (Windows)
  busy,                  ///< in use by the system or a running program
  is_a_link,             ///< a link where none is followed, or links that loop
  name_too_long,         ///< a name or path longer than the system allows
  cross_device,          ///< the two paths lie on different volumes
  io_error,              ///< the device failed to read or write
  invalid_input,         ///< an argument the call, or the updater, refuses
  other,
};

/// A failed system call: its kind, and a message that names the call, its
/// arguments and the system's own words, e.g.
/// `rename("/a", "/b"): Permission denied`.
struct SystemError {
  ErrorKind kind = ErrorKind::other;
  std::string message;
};

/// Nothing on success; the failure otherwise.
using Failure = std::optional<SystemError>;

/// A value, or the failure that kept it from being made.
template <typename T> class Result {
public:
  Result(T value) : value_(std::move(value)) {}                 // NOLINT: implicit on purpose
  Result(SystemError failure) : failure_(std::move(failure)) {} // NOLINT: implicit on purpose

  explicit operator bool() const { return value_.has_value(); }
  T &operator*() { return *value_; }
  T *operator->() { return &*value_; }
  /// Why there is no value; only when there is none.
  const SystemError &failure() const { return *failure_; }

private:
  std::optional<T> value_;
  Failure failure_;
};

/// A short English name for `kind`, e.g. "access denied".
const char *kind_name(ErrorKind kind);

} // namespace platform
