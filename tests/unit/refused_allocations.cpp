#include "refused_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> refusing{false};
std::atomic<long> refused{0};
/// How deep this thread is in the system's calls.
thread_local int in_system = 0;

void *allocate(std::size_t size) noexcept {
  if (refusing && in_system == 0) {
    ++refused;
    return nullptr;
  }
  return std::malloc(size == 0 ? 1 : size);
}

} // namespace

namespace test {

void refuse_allocations(bool refuse) {
  if (refuse)
    refused = 0;
  refusing = refuse;
}

long refused_allocations() { return refused; }

SystemMemory::SystemMemory() { ++in_system; }
SystemMemory::~SystemMemory() { --in_system; }

} // namespace test

// In a file of their own: where a caller's code sees them, the compiler takes
// the blocks that they hand out for others than `malloc`'s.
void *operator new(std::size_t size) {
  if (void *block = allocate(size))
    return block;
  throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return ::operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return allocate(size); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
