#include "platform/lock.h"

#include "platform/win32/win32_support.h"

#include <cstdio>
#include <utility>

namespace platform {

namespace {

/// How long an open refused for a moment is tried again: a file being
/// deleted (another program's handle with delete access, or a delete
/// pending until its last handle closes) is gone soon; a file that another
/// program holds open without sharing (a scanner, a backup agent) is
/// waited for as long as one refused move, so that a moment's hold is never
/// taken for another run.
constexpr ULONGLONG DENIED_BOUND_MS = 1000;
constexpr ULONGLONG HELD_BOUND_MS = 10000;
constexpr DWORD OPEN_PAUSE_MS = 50;

bool is_hold(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

/// How long the holder waits to own the folder's mutex, which a run that
/// looks at its flag owns for a moment.
constexpr DWORD FLAG_BOUND_MS = 1000;
/// How many times a run looks at the flag, and the pause between: a mutex
/// owned at one look may be owned by another run that looks at it too.
constexpr int FLAG_LOOKS = 3;
constexpr DWORD FLAG_PAUSE_MS = 5;

constexpr DWORD NOT_A_FILE =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

/// Opens the lock file at `path`, creating it when missing. Without
/// FILE_SHARE_DELETE: while it is open, nobody can remove, rename or replace
/// it, so the file locked is the one at the path for as long as the lock is
/// held. Reading is all a lock needs, so a read-only file or volume serves.
/// A link in the file's place is opened as itself and then refused.
HANDLE open_lock_file(const Path &path, DWORD access, DWORD disposition) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

HANDLE open_lock_file(const Path &path) {
  HANDLE file = open_lock_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE &&
      (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_WRITE_PROTECT))
    file = open_lock_file(path, GENERIC_READ, OPEN_ALWAYS);
  // A read-only volume may refuse to make a file before it looks for one.
  if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_WRITE_PROTECT)
    file = open_lock_file(path, GENERIC_READ, OPEN_EXISTING);
  return file;
}

/// The name of the system-wide mutex that stands for the lock of the folder
/// `folder`: made of the folder's volume and number, so that every path that
/// reaches it (a drive mapped to it, a junction) names the same one.
std::wstring folder_lock_name(HANDLE folder) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(folder, &information))
    return {};
  wchar_t name[96];
  std::swprintf(name, sizeof name / sizeof name[0],
                L"Global\\Tallwick.NorvoManagerUpdater.%08lx.%08lx%08lx",
                static_cast<unsigned long>(information.dwVolumeSerialNumber),
                static_cast<unsigned long>(information.nFileIndexHigh),
                static_cast<unsigned long>(information.nFileIndexLow));
  return name;
}

/// The name of the mutex that stands for the lock of the folder that holds
/// `path`; empty when the folder cannot be looked at.
std::wstring folder_lock_name(const Path &path) {
  const win32::ScopedHandle folder(
      CreateFileW(path.parent_path().c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return folder ? folder_lock_name(folder.get()) : std::wstring();
}

/// Whether the process that holds the folder's lock `mutex` has raised its
/// flag: it owns the mutex. A run that finds it free owns it for a moment
/// and lets go at once. One that finds it abandoned has met a holder that
/// raised its flag and has ended since (the mutex lives on while this run
/// has it open): the flag counts, and the run looks at the lock again.
bool flag_raised_on(HANDLE mutex) {
  for (int look = 0; look < FLAG_LOOKS; ++look) {
    if (look > 0)
      Sleep(FLAG_PAUSE_MS);
    const DWORD waited = WaitForSingleObject(mutex, 0);
    if (waited == WAIT_TIMEOUT)
      continue;
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
      ReleaseMutex(mutex);
    return waited == WAIT_ABANDONED;
  }
  return true;
}

/// The same for the folder that holds `path`, its mutex opened by name.
bool folder_flag_raised(const Path &path) {
  const std::wstring name = folder_lock_name(path);
  if (name.empty())
    return false;
  const win32::ScopedHandle mutex(
      OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str()));
  return mutex && flag_raised_on(mutex.get());
}

} // namespace

FileLock::FolderLock FileLock::lock_folder(const Path &path) {
  // Windows locks no folder: a mutex that the whole system shares, named
  // after the folder, stands for its lock. It is held while it exists, so
  // the system drops it with the last process that has it open, as it drops
  // a file's lock.
  const std::wstring name = folder_lock_name(path);
  if (name.empty())
    return FolderLock::none;
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr)
    // Another user's run made it, and holds it.
    return GetLastError() == ERROR_ACCESS_DENIED ? FolderLock::busy : FolderLock::none;
  const bool found = GetLastError() == ERROR_ALREADY_EXISTS;
  if (found) {
    holder_flag_ = flag_raised_on(mutex);
    CloseHandle(mutex);
    return FolderLock::busy;
  }
  folder_handle_.reset(reinterpret_cast<std::intptr_t>(mutex));
  return FolderLock::taken;
}

// The lock's steps in their order, each with what its failure means for the
// run: clearer read down in one place than split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
FileLock::State FileLock::acquire(const Path &path, const std::function<void()> &opened) {
  let_go();
  holder_flag_ = false;
  const SystemError not_a_file{ErrorKind::invalid_input, win32::quoted(path) + " is not a file"};
  // A new file takes the folder's permissions, which let every user who may
  // run the updater there read it: nothing to set.
  win32::ScopedHandle file;
  const ULONGLONG started = GetTickCount64();
  for (;;) {
    file.reset(open_lock_file(path));
    if (file)
      break;
    const DWORD code = GetLastError();
    failure_ = win32::error_from_code(code, "CreateFileW", path);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD looked = GetLastError();
      // Nothing there, and none can be made: no run holds a file there.
      if (looked == ERROR_FILE_NOT_FOUND || looked == ERROR_PATH_NOT_FOUND)
        return without_lock_file(path, false);
      return State::unopenable;
    }
    if ((attributes & NOT_A_FILE) != 0) {
      failure_ = not_a_file;
      return without_lock_file(path, true);
    }
    const ULONGLONG waited = GetTickCount64() - started;
    if (is_hold(code) ? waited >= HELD_BOUND_MS
                      : code != ERROR_ACCESS_DENIED || waited >= DENIED_BOUND_MS)
      return State::unopenable; // a file there, refused all along: another user's
    Sleep(OPEN_PAUSE_MS);
  }
  if (opened)
    opened();
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes & NOT_A_FILE) != 0 ||
      GetFileType(file.get()) != FILE_TYPE_DISK) {
    failure_ = not_a_file;
    return without_lock_file(path, true);
  }
  OVERLAPPED at{};
  if (!LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    failure_ = win32::error_from_code(code, "LockFileEx", path);
    // A file that cannot be locked is no one's lock either.
    if (code != ERROR_LOCK_VIOLATION && code != ERROR_IO_PENDING)
      return without_lock_file(path, false);
    holder_flag_ = folder_flag_raised(path);
    return State::busy;
  }
  // A run that holds the folder's lock while nothing usable stands at the
  // path (and which went on) keeps this one out, once the path is cleared.
  if (lock_folder(path) == FolderLock::busy) {
    failure_ = SystemError{ErrorKind::busy, "the lock of " + win32::quoted(path.parent_path()) +
                                                " is held by another process"};
    return State::busy;
  }
  handle_.reset(reinterpret_cast<std::intptr_t>(file.release()));
  return State::held;
}

bool FileLock::raise_flag() noexcept {
  // Owned by this thread until it ends, never given back (see `let_go`).
  if (!folder_handle_.valid())
    return false;
  const DWORD waited = WaitForSingleObject(win32::to_handle(folder_handle_.get()), FLAG_BOUND_MS);
  return waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
}

void FileLock::let_go() noexcept {
  // The file's lock goes first, then the folder's with its flag, which the
  // mutex's last handle ends together: a run that finds the lock busy
  // meanwhile still sees the flag of a holder that raised it. The mutex is
  // not given back first, which would show it busy without the flag; one
  // that another run keeps open a moment longer shows a flag that only makes
  // that run look again.
  handle_.reset();
  folder_handle_.reset();
}

} // namespace platform
