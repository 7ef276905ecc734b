#include "failing_allocator.h"

#include <climits>

namespace {

bool counting = false;
long counted = 0;
long refused_index = LONG_MAX;
bool refused_for_good = false;

} // namespace

namespace test {

bool next_allocation_refused() {
  if (!counting)
    return false;
  const long index = counted++;
  return index == refused_index || (refused_for_good && index > refused_index);
}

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

UncountedAllocations::UncountedAllocations() : counting_(counting) { counting = false; }

UncountedAllocations::~UncountedAllocations() { counting = counting_; }

} // namespace test
