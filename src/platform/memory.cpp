#include "platform/memory.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace platform {
namespace {

/// The reserve's size. An undo needs it for what the system's calls take at
/// one step: a few paths and the folders that it opens, kept in the file
/// layer's caches; a thousand held folders with long names take a fraction.
constexpr std::size_t RESERVE_SIZE = std::size_t{4} << 20;

/// Blocks are handed out in sizes of powers of two, from 2^MIN_ORDER bytes
/// (header included) to 2^MAX_ORDER; each freed block is kept for its size.
constexpr int MIN_ORDER = 5;
constexpr int MAX_ORDER = 20;

/// Before each block: its order, and room that keeps the block aligned as
/// the heap's are.
struct alignas(alignof(std::max_align_t)) Header {
  int order;
};

struct FreeBlock {
  FreeBlock *next;
};

alignas(alignof(std::max_align_t)) unsigned char reserve[RESERVE_SIZE];
std::size_t used = 0;                     // bytes never handed out lie above
FreeBlock *freed[MAX_ORDER + 1] = {};     // blocks given back, by order
std::atomic<int> in_use{0};               // how many `ReserveInUse` live
std::atomic_flag busy = ATOMIC_FLAG_INIT; // the reserve's own lock

class Locked {
public:
  Locked() noexcept {
    while (busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Locked() { busy.clear(std::memory_order_release); }
  Locked(const Locked &) = delete;
  Locked &operator=(const Locked &) = delete;
};

bool in_reserve(const void *block) noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  const auto start = reinterpret_cast<std::uintptr_t>(reserve);
  return address >= start && address < start + RESERVE_SIZE;
}

} // namespace

ReserveInUse::ReserveInUse() noexcept { ++in_use; }

ReserveInUse::~ReserveInUse() { --in_use; }

void *allocate_from_reserve(std::size_t size) noexcept {
  if (in_use == 0 || size > (std::size_t{1} << MAX_ORDER) - sizeof(Header))
    return nullptr;
  int order = MIN_ORDER;
  while ((std::size_t{1} << order) - sizeof(Header) < size)
    ++order;
  const Locked locked;
  unsigned char *block = nullptr;
  if (FreeBlock *kept = freed[order]) {
    freed[order] = kept->next;
    block = reinterpret_cast<unsigned char *>(kept);
  } else if (RESERVE_SIZE - used >= (std::size_t{1} << order)) {
    block = reserve + used;
    used += std::size_t{1} << order;
  } else {
    return nullptr;
  }
  auto *header = new (block) Header;
  header->order = order;
  return block + sizeof(Header);
}

void *allocate(std::size_t size) {
  for (;;) {
    if (void *block = heap_allocate(size == 0 ? 1 : size))
      return block;
    // As the standard `operator new` does: a handler set may free some.
    if (std::new_handler handler = std::get_new_handler()) {
      handler();
      continue;
    }
    if (void *block = allocate_from_reserve(size))
      return block;
    throw std::bad_alloc();
  }
}

void release(void *block) noexcept {
  if (!in_reserve(block)) {
    std::free(block);
    return;
  }
  auto *start = static_cast<unsigned char *>(block) - sizeof(Header);
  const int order = reinterpret_cast<Header *>(start)->order;
  const Locked locked;
  auto *kept = reinterpret_cast<FreeBlock *>(start);
  kept->next = freed[order];
  freed[order] = kept;
}

} // namespace platform
