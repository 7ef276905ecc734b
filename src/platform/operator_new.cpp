// The program's allocation functions: the heap's, with the reserve behind it
// while one is in use (see platform/memory.h). Every form is here, with its
// delete in operator_delete.cpp, so that none hands a block to another's
// delete (a sanitizer's runtime brings its own). Linked into the program
// itself, not its library, so that a test may put its own in their place.

#include "platform/memory.h"

#include <new>

void *operator new(std::size_t size) { return platform::allocate(size); }
void *operator new[](std::size_t size) { return platform::allocate(size); }

void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
  try {
    return platform::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
  return ::operator new(size, std::nothrow);
}
