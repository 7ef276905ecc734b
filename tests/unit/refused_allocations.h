#pragma once

// This binary's `operator new`: it refuses the program's allocations while
// asked to, but never those made in a call of the system (here, the disk
// model that stands for it), whose memory is its own.

namespace test {

/// From now on, every allocation outside the system's calls is refused
/// (`std::bad_alloc`), or none.
void refuse_allocations(bool refuse);

/// How many allocations were refused since the last `refuse_allocations`.
long refused_allocations();

/// A call of the system: what is allocated while it lives is never refused.
class SystemMemory {
public:
  SystemMemory();
  SystemMemory(const SystemMemory &) = delete;
  SystemMemory &operator=(const SystemMemory &) = delete;
  ~SystemMemory();
};

} // namespace test
