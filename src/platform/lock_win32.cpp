#include "platform/lock.h"

#include "platform/win32_support.h"

#include <utility>

namespace platform {

namespace {

using win32::to_handle;

} // namespace

void FileLock::release() {
  if (handle_ != -1)
    CloseHandle(to_handle(handle_)); // closing the handle drops the lock
  handle_ = -1;
}

FileLock::State FileLock::acquire(const Path &path) {
  release();
  // Full sharing: the lock, not the open, is what keeps a second run out. A
  // link in the file's place is opened as itself and then refused.
  HANDLE file = CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    failure_ = win32::last_error("CreateFileW", path);
    return State::unavailable;
  }
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(file) != FILE_TYPE_DISK) {
    failure_ = SystemError{ErrorKind::invalid_input, win32::quoted(path) + " is not a file"};
    CloseHandle(file);
    return State::unavailable;
  }
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    failure_ = win32::error_from_code(code, "LockFileEx", path);
    CloseHandle(file);
    return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? State::busy
                                                                    : State::unavailable;
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return State::held;
}

} // namespace platform
