#include "platform/lock.h"

#include "platform/win32_support.h"

#include <utility>

namespace platform {

namespace {

/// How long an open refused for a moment is tried again: a file being
/// deleted (another program's handle with delete access, or a delete
/// pending until its last handle closes) is gone soon.
constexpr int OPEN_ATTEMPTS = 20;
constexpr DWORD OPEN_PAUSE_MS = 50;

bool is_refusal(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

/// Opens the lock file at `path`, creating it when missing. Without
/// FILE_SHARE_DELETE: while it is open, nobody can remove, rename or replace
/// it, so the file locked is the one at the path for as long as the lock is
/// held. Reading is all a lock needs, so a read-only file or volume serves.
/// A link in the file's place is opened as itself and then refused.
HANDLE open_lock_file(const Path &path, DWORD disposition) {
  return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

} // namespace

FileLock::State FileLock::acquire(const Path &path) {
  handle_.reset(); // closing the handle drops the lock
  // A new file takes the folder's permissions, which let every user who may
  // run the updater there read it: nothing to set.
  win32::ScopedHandle file;
  for (int attempt = 0; attempt < OPEN_ATTEMPTS; ++attempt) {
    file.reset(open_lock_file(path, OPEN_ALWAYS));
    // A read-only volume may refuse to make a file before it looks for one.
    if (!file && GetLastError() == ERROR_WRITE_PROTECT)
      file.reset(open_lock_file(path, OPEN_EXISTING));
    if (file)
      break;
    const DWORD code = GetLastError();
    failure_ = win32::error_from_code(code, "CreateFileW", path);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD looked = GetLastError();
      // Nothing there, and none can be made: no run can hold it.
      if (looked == ERROR_FILE_NOT_FOUND || looked == ERROR_PATH_NOT_FOUND)
        return State::unavailable;
      return State::unopenable;
    }
    if ((attributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
      failure_ = SystemError{ErrorKind::invalid_input, win32::quoted(path) + " is not a file"};
      return State::unavailable;
    }
    if (!is_refusal(code))
      return State::unopenable;
    Sleep(OPEN_PAUSE_MS);
  }
  if (!file)
    return State::unopenable; // a file there, refused all along: another user's
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0 ||
      GetFileType(file.get()) != FILE_TYPE_DISK) {
    failure_ = SystemError{ErrorKind::invalid_input, win32::quoted(path) + " is not a file"};
    return State::unavailable;
  }
  OVERLAPPED at{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    failure_ = win32::error_from_code(code, "LockFileEx", path);
    return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? State::busy
                                                                    : State::unavailable;
  }
  handle_.reset(reinterpret_cast<std::intptr_t>(file.release()));
  return State::held;
}

} // namespace platform
