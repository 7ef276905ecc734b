#pragma once

// An allocator for the tests that counts every allocation of the process and
// refuses the chosen ones, as a system out of memory does. With glibc it
// replaces `malloc`, `calloc`, `realloc` and the aligned forms, which
// `operator new` goes through (a null pointer and ENOMEM); elsewhere, or
// where a sanitizer's runtime owns those, it replaces `operator new`
// (`std::bad_alloc`), and a refused block is served, as the program's own
// `operator new` serves it, from the program's reserve while that is in use.

namespace test {

/// From now on, counts allocations from 0 and refuses the one numbered
/// `index`; with `for_good`, every one after it too. Where `operator new` is
/// this allocator's, `reserve_serves` false refuses them the program's
/// reserve as well: what the program's own code must then do without.
void refuse_allocation(long index, bool for_good, bool reserve_serves = true);

/// Counts allocations from 0 from now on, refusing none.
void count_allocations();

/// Stops counting and refusing; how many allocations were counted.
long allow_allocations();

/// While one lives, the allocations of its thread are neither counted nor
/// refused: a test's own work amid a run whose allocations it refuses, or
/// the calls of a model of the system, whose memory is its own.
class UncountedAllocations {
public:
  UncountedAllocations();
  UncountedAllocations(const UncountedAllocations &) = delete;
  UncountedAllocations &operator=(const UncountedAllocations &) = delete;
  ~UncountedAllocations();
};

/// Counts one allocation; whether it is refused. For the replaced
/// allocation functions alone.
bool next_allocation_refused();

/// Whether a refused block may come from the program's reserve.
bool reserve_serves_refused();

} // namespace test
