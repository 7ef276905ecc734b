/*
 * Allocates through malloc so that even a failure, returned as null, leaves the caller's errno and
 * GetLastError() unchanged.
 */
#include "platform/memory.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

void *heap_allocate(std::size_t size) noexcept {
  const int error = errno;
  const DWORD last_error = ::GetLastError();
  void *block = std::malloc(size);
  errno = error;
  ::SetLastError(last_error);
  return block;
}

} // namespace platform
