// Every form of `operator delete`, for the program's allocation functions
// (operator_new.cpp) and for any that a test puts in their place: a block
// goes back to the reserve or to the heap that it came from.

#include "platform/memory.h"

#include <new>

void operator delete(void *block) noexcept { platform::release(block); }
void operator delete[](void *block) noexcept { platform::release(block); }
void operator delete(void *block, std::size_t) noexcept { platform::release(block); }
void operator delete[](void *block, std::size_t) noexcept { platform::release(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { platform::release(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { platform::release(block); }
