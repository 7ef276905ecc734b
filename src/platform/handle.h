#pragma once

#include <cstdint>

namespace platform {

/// Owns one handle of the system and closes it once, through `Traits`:
/// `Traits::type` is what is held, `Traits::invalid()` the value that holds
/// nothing, `Traits::is_valid(value)` whether a value holds something, and
/// `Traits::close(value)` gives it back to the system.
template <typename Traits> class ScopedHandle {
public:
  using handle_type = typename Traits::type;

  ScopedHandle() = default;
  explicit ScopedHandle(handle_type handle) : handle_(handle) {}
  ScopedHandle(ScopedHandle &&other) noexcept : handle_(other.release()) {}
  ScopedHandle &operator=(ScopedHandle &&other) noexcept {
    if (this != &other)
      reset(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle &) = delete;
  ScopedHandle &operator=(const ScopedHandle &) = delete;
  ~ScopedHandle() { reset(); }

  bool valid() const { return Traits::is_valid(handle_); }
  explicit operator bool() const { return valid(); }
  handle_type get() const { return handle_; }

  /// Gives the handle up without closing it.
  handle_type release() {
    const handle_type handle = handle_;
    handle_ = Traits::invalid();
    return handle;
  }

  /// Closes what is held, then holds `handle`.
  void reset(handle_type handle = Traits::invalid()) {
    if (Traits::is_valid(handle_))
      Traits::close(handle_);
    handle_ = handle;
  }

private:
  handle_type handle_ = Traits::invalid();
};

/// A handle of the system as the shared headers carry it, without the
/// system's own headers: a file descriptor on POSIX, a HANDLE on Windows.
/// Its close and its test of validity are in each system's source.
struct SystemHandleTraits {
  using type = std::intptr_t;
  static constexpr type invalid() { return -1; }
  static bool is_valid(type value);
  static void close(type value);
};
using SystemHandle = ScopedHandle<SystemHandleTraits>;

} // namespace platform
