#pragma once

// Memory kept back for the steps that must not fail for the want of it.
//
// A run that fails part-way through an update puts every original back. The
// run makes what that needs before anything moves, but the system's calls
// under it (a folder opened anew, a name joined to it) still take small
// blocks from the heap, and where the heap has none left the undo would stop
// half done. So a reserve is put aside when the program starts, in its image,
// where nothing can take it, and while a `ReserveInUse` lives an allocation
// that the heap refuses is served from it instead. Its blocks go back to it
// when freed, so a long undo needs no more of it than its largest step.
//
// The program's `operator new` and `operator delete` come through
// `allocate` and `release` (see operator_new.cpp and operator_delete.cpp).

#include <cstddef>

namespace platform {

/// While one lives (on any thread), an allocation that the heap refuses is
/// served from the reserve where it has room.
class ReserveInUse {
public:
  ReserveInUse() noexcept;
  ~ReserveInUse();
  ReserveInUse(const ReserveInUse &) = delete;
  ReserveInUse &operator=(const ReserveInUse &) = delete;
};

/// `size` bytes from the heap, or, where the heap refuses them while the
/// reserve is in use, from the reserve. Throws `std::bad_alloc` where
/// neither has them.
void *allocate(std::size_t size);

/// Gives back a block that `allocate` handed out (null is nothing).
void release(void *block) noexcept;

/// `size` bytes from the reserve, where it is in use and has room; null
/// otherwise. For allocators that stand in for the heap (the tests').
void *allocate_from_reserve(std::size_t size) noexcept;

/// `size` bytes from the heap, or null. Either way the error that the last
/// failed call left (`errno`; on Windows the thread's last error too) is as
/// it was: a path named in a failure's words, say, costs the failure
/// nothing of its reason.
void *heap_allocate(std::size_t size) noexcept;

} // namespace platform
