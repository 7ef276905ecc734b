/*
 * Numbers the process's allocations while counting is on and picks those to refuse, from atomics
 * that all threads share and a per-thread exemption.
 */
#include "failing_allocator.h"

#include <atomic>
#include <climits>

namespace {

std::atomic<bool> counting{false};
std::atomic<long> counted{0};
std::atomic<long> refused_index{LONG_MAX};
std::atomic<bool> refused_for_good{false};
std::atomic<bool> reserve_serves{true};
/// How many `UncountedAllocations` this thread holds.
thread_local int uncounted = 0;

} // namespace

namespace test {

bool next_allocation_refused() {
  if (!counting || uncounted > 0)
    return false;
  const long index = counted++;
  // With index 3, number 3 alone is refused, or 3, 4, 5 and on for good.
  return index == refused_index || (refused_for_good && index > refused_index);
}

bool reserve_serves_refused() { return reserve_serves; }

void refuse_allocation(long index, bool for_good, bool serves) {
  // Off while the values change, so that no allocation starting meanwhile is numbered.
  counting = false;
  counted = 0;
  refused_index = index;
  refused_for_good = for_good;
  reserve_serves = serves;
  counting = true;
}

void count_allocations() { refuse_allocation(LONG_MAX, false); }

long allow_allocations() {
  counting = false;
  return counted;
}

// A depth, not a flag: nested objects exempt the thread until the outermost ends.
UncountedAllocations::UncountedAllocations() { ++uncounted; }

UncountedAllocations::~UncountedAllocations() { --uncounted; }

} // namespace test
