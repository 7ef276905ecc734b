// The failing allocator's replacement of `operator new`, where the C library's
// own allocation functions cannot be replaced (mingw-w64) or a sanitizer's
// runtime owns them. A refused block is served from the program's reserve,
// as the program's own `operator new` serves it (see platform/memory.h).
// Every form is here, and every delete is the program's own
// (operator_delete.cpp), so that none hands a block to another's delete; in
// a file of their own, so that no caller's compiler sees them and takes
// their blocks for `malloc`'s.

#include "failing_allocator.h"
#include "platform/memory.h"

#include <new>

namespace {

void *allocate(std::size_t size) {
  if (!test::next_allocation_refused())
    return platform::allocate(size);
  if (test::reserve_serves_refused())
    if (void *block = platform::allocate_from_reserve(size))
      return block;
  throw std::bad_alloc();
}

void *allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  return allocate_or_null(size);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return allocate_or_null(size);
}
