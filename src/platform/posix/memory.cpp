/*
 * Allocates heap memory while leaving the caller's errno untouched.
 */
#include "platform/memory.h"

#include <cerrno>
#include <cstdlib>

namespace platform {

void *heap_allocate(std::size_t size) noexcept {
  const int error = errno;
  void *block = std::malloc(size);
  // A failed malloc may set errno; only the null result tells.
  errno = error;
  return block;
}

} // namespace platform
