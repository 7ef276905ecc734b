#include "failing_allocator.h"

#include <cerrno>
#include <climits>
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

bool counting = false;
long counted = 0;
long refused_index = LONG_MAX;
bool refused_for_good = false;

bool refused() {
  if (!counting)
    return false;
  const long index = counted++;
  if (index == refused_index || (refused_for_good && index > refused_index)) {
    errno = ENOMEM;
    return true;
  }
  return false;
}

} // namespace

namespace test {

void refuse_allocation(long index, bool for_good) {
  counted = 0;
  refused_index = index;
  refused_for_good = for_good;
  counting = true;
}

void count_allocations() { refuse_allocation(LONG_MAX, false); }

long allow_allocations() {
  counting = false;
  return counted;
}

} // namespace test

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
