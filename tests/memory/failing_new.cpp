// The failing allocator's replacement of `operator new`, where the C library's
// own allocation functions cannot be replaced (mingw-w64): the C++ library's
// other forms (arrays, `std::nothrow`) go through this one.

#include "failing_allocator.h"

#include <cstdlib>
#include <new>

void *operator new(std::size_t size) {
  if (test::next_allocation_refused())
    throw std::bad_alloc();
  if (void *allocated = std::malloc(size == 0 ? 1 : size))
    return allocated;
  throw std::bad_alloc();
}

void operator delete(void *allocated) noexcept { std::free(allocated); }

void operator delete(void *allocated, std::size_t /*size*/) noexcept { std::free(allocated); }
