#pragma once

// Reads a folder's entries straight from the system (getdents64).

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

namespace platform::posix {

/// Reads the entries of a folder open for reading straight from the system,
/// a buffer at a time, from where its descriptor stands.
class FolderReader {
public:
  explicit FolderReader(int fd) : fd_(fd) {}
  FolderReader(const FolderReader &) = delete;
  FolderReader &operator=(const FolderReader &) = delete;

  /// The next entry's name but for "." and "..", with its type (DT_DIR,
  /// DT_UNKNOWN...); nullptr at the end, or on a failure, with errno set
  /// and `failed` true.
  const char *next(unsigned char &type) {
    for (;;) {
      if (at_ == got_) {
        got_ = ::syscall(SYS_getdents64, fd_, listing_, sizeof listing_);
        at_ = 0;
        failed_ = got_ < 0;
        if (got_ <= 0) {
          got_ = 0;
          return nullptr;
        }
      }
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short length;
      std::memcpy(&length, listing_ + at_ + 16, sizeof length);
      type = static_cast<unsigned char>(listing_[at_ + 18]);
      const char *name = listing_ + at_ + 19;
      at_ += length;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        return name;
    }
  }
  bool failed() const { return failed_; }

private:
  int fd_;
  long got_ = 0, at_ = 0;
  bool failed_ = false;
  alignas(8) char listing_[32768];
};

} // namespace platform::posix
