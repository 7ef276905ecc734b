#pragma once

#include <optional>
#include <string>

namespace platform {

/// The broad kind of a failed system call, as the run log reports it.
enum class ErrorKind { access_denied, not_found, already_exists, invalid_input, other };

/// A failed system call: its kind, and a message that names the call, its
/// arguments and the system's own words, e.g.
/// `rename("/a", "/b"): Permission denied`.
struct SystemError {
  ErrorKind kind = ErrorKind::other;
  std::string message;
};

/// Nothing on success; the failure otherwise.
using Failure = std::optional<SystemError>;

/// A short English name for `kind`, e.g. "access denied".
const char *kind_name(ErrorKind kind);

} // namespace platform
