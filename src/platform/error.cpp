/*
 * Maps an error kind to a fixed English phrase through one switch; the phrases are string
 * literals, so callers may keep the pointer and must not free it.
 */
#include "platform/error.h"

namespace platform {

const char *kind_name(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::access_denied:
    return "access denied";
  case ErrorKind::not_found:
    return "not found";
  case ErrorKind::not_a_directory:
    return "not a folder";
  case ErrorKind::is_a_directory:
    return "is a folder";
  case ErrorKind::already_exists:
    return "already exists";
  case ErrorKind::not_empty:
    return "folder not empty";
  case ErrorKind::read_only_file_system:
    return "read-only file system";
  case ErrorKind::no_space:
    return "no space left";
  case ErrorKind::sharing_violation:
    return "sharing violation";
  case ErrorKind::locked:
    return "locked";
  case ErrorKind::busy:
    return "busy";
  case ErrorKind::is_a_link:
    return "link";
  case ErrorKind::name_too_long:
    return "name too long";
  case ErrorKind::cross_device:
    return "on another volume";
  case ErrorKind::io_error:
    return "input/output error";
  case ErrorKind::invalid_input:
    return "invalid input";
  // Listed without a default label, so a compiler can warn when a new kind has no case.
  case ErrorKind::other:
    break;
  }
  // Reached for `other` and for a value outside the enumerators, so the result is never null.
  return "system error";
}

} // namespace platform
