#pragma once

// An allocator for the test that counts every allocation of the process
// (`malloc`, `calloc`, `realloc` and the aligned forms; `operator new` goes
// through them) and refuses the chosen ones, as a system out of memory does:
// a null pointer and ENOMEM.

namespace test {

/// From now on, counts allocations from 0 and refuses the one numbered
/// `index`; with `for_good`, every one after it too.
void refuse_allocation(long index, bool for_good);

/// Counts allocations from 0 from now on, refusing none.
void count_allocations();

/// Stops counting and refusing; how many allocations were counted.
long allow_allocations();

} // namespace test
