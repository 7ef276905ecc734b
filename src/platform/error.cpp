#include "platform/error.h"

namespace platform {

const char *kind_name(ErrorKind kind) {
  switch (kind) {
  case ErrorKind::access_denied:
    return "access denied";
  case ErrorKind::not_found:
    return "not found";
  case ErrorKind::already_exists:
    return "already exists";
  case ErrorKind::invalid_input:
    return "invalid input";
  case ErrorKind::other:
    break;
  }
  return "system error";
}

} // namespace platform
