// The failing allocator's replacements of glibc's allocation functions: every
// allocation of the process, `operator new`'s too, comes through them.

#include "failing_allocator.h"

#include <cerrno>
#include <cstddef>

// glibc's own allocator, which these replacements hand on to.
// NOLINTBEGIN(bugprone-reserved-identifier): glibc's names
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *pointer, std::size_t size);
void *__libc_memalign(std::size_t alignment, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

/// Whether the allocation is refused, as a system out of memory refuses it.
bool refused() {
  if (!test::next_allocation_refused())
    return false;
  errno = ENOMEM;
  return true;
}

} // namespace

extern "C" {

void *malloc(std::size_t size) { return refused() ? nullptr : __libc_malloc(size); }

void *calloc(std::size_t count, std::size_t size) {
  return refused() ? nullptr : __libc_calloc(count, size);
}

void *realloc(void *pointer, std::size_t size) {
  return refused() ? nullptr : __libc_realloc(pointer, size);
}

void *memalign(std::size_t alignment, std::size_t size) {
  return refused() ? nullptr : __libc_memalign(alignment, size);
}

void *aligned_alloc(std::size_t alignment, std::size_t size) {
  return refused() ? nullptr : __libc_memalign(alignment, size);
}

int posix_memalign(void **pointer, std::size_t alignment, std::size_t size) {
  if (refused())
    return ENOMEM;
  void *allocated = __libc_memalign(alignment, size);
  if (!allocated)
    return ENOMEM;
  *pointer = allocated;
  return 0;
}

} // extern "C"
