#include "platform/lock.h"

#include <utility>

namespace platform {

FileLock::FileLock(FileLock &&other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      folder_handle_(std::exchange(other.folder_handle_, -1)), failure_(std::move(other.failure_)) {
}

FileLock &FileLock::operator=(FileLock &&other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
    folder_handle_ = std::exchange(other.folder_handle_, -1);
    failure_ = std::move(other.failure_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

} // namespace platform
