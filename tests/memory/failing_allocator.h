#pragma once

// An allocator for the tests that counts every allocation of the process and
// refuses the chosen ones, as a system out of memory does. With glibc it
// replaces `malloc`, `calloc`, `realloc` and the aligned forms, which
// `operator new` goes through (a null pointer and ENOMEM); elsewhere it
// replaces `operator new` (`std::bad_alloc`).

namespace test {

/// From now on, counts allocations from 0 and refuses the one numbered
/// `index`; with `for_good`, every one after it too.
void refuse_allocation(long index, bool for_good);

/// Counts allocations from 0 from now on, refusing none.
void count_allocations();

/// Stops counting and refusing; how many allocations were counted.
long allow_allocations();

/// While one lives, allocations are neither counted nor refused: a test's
/// own work amid a run whose allocations it refuses.
class UncountedAllocations {
public:
  UncountedAllocations();
  UncountedAllocations(const UncountedAllocations &) = delete;
  UncountedAllocations &operator=(const UncountedAllocations &) = delete;
  ~UncountedAllocations();

private:
  bool counting_;
};

/// Counts one allocation; whether it is refused. For the replaced
/// allocation functions alone.
bool next_allocation_refused();

} // namespace test
