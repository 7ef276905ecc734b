#include "platform/lock.h"

#include "platform/win32_support.h"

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

/// Where the holder's note starts in the lock file: after the byte that the
/// lock covers, which no other process may read while it is held.
constexpr LONGLONG NOTE_OFFSET = 1;
/// The longest note read back; longer ones are no note of this program's.
constexpr DWORD MAX_NOTE_SIZE = 256;

constexpr DWORD NOT_A_FILE =
    FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;

/// Opens the lock file at `path`, creating it when missing. Without
/// FILE_SHARE_DELETE: while it is open, nobody can remove, rename or replace
/// it, so the file locked is the one at the path for as long as the lock is
/// held. Reading is all a lock needs, so a read-only file or volume serves;
/// writing, where allowed, leaves the holder's note. A link in the file's
/// place is opened as itself and then refused.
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

/// Whether `file` is a plain file of one name (never a second name of
/// another file), which a note may be written into.
bool is_own_lock_file(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information;
  return GetFileInformationByHandle(file, &information) &&
         (information.dwFileAttributes & NOT_A_FILE) == 0 && information.nNumberOfLinks == 1;
}

/// Cuts `file` to `size` bytes.
bool set_size(HANDLE file, LONGLONG size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  return SetFileInformationByHandle(file, FileEndOfFileInfo, &end, sizeof end) != FALSE;
}

std::string note_in(HANDLE file) {
  std::string note(MAX_NOTE_SIZE, '\0');
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(NOTE_OFFSET);
  DWORD length = 0;
  if (!ReadFile(file, note.data(), MAX_NOTE_SIZE, &length, &at))
    length = 0;
  note.resize(length);
  return note;
}

} // namespace

FileLock::FolderLock FileLock::lock_folder(const Path &path) {
  // Windows locks no folder: a mutex that the whole system shares, named
  // after the folder, stands for its lock. It is held while it exists, so
  // the system drops it with the last process that has it open, as it drops
  // a file's lock.
  const win32::ScopedHandle folder(
      CreateFileW(path.parent_path().c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  const std::wstring name = folder ? folder_lock_name(folder.get()) : std::wstring();
  if (name.empty())
    return FolderLock::none;
  const HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr)
    // Another user's run made it, and holds it.
    return GetLastError() == ERROR_ACCESS_DENIED ? FolderLock::busy : FolderLock::none;
  const bool found = GetLastError() == ERROR_ALREADY_EXISTS;
  if (found) {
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
  handle_.reset(); // closing the handle drops the lock
  folder_handle_.reset();
  holder_note_.clear();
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
    holder_note_ = note_in(file.get());
    return State::busy;
  }
  // A run that holds the folder's lock while nothing usable stands at the
  // path (and which went on) keeps this one out, once the path is cleared.
  if (lock_folder(path) == FolderLock::busy) {
    failure_ = SystemError{ErrorKind::busy, "the lock of " + win32::quoted(path.parent_path()) +
                                                " is held by another process"};
    return State::busy;
  }
  // A note of an earlier holder, killed after it left it, is not this one's.
  // One that cannot be cut off names a process that is gone, which a reader
  // tells. A file opened for reading alone refuses the change.
  if (information.nFileSizeHigh != 0 || information.nFileSizeLow != 0)
    if (is_own_lock_file(file.get()))
      set_size(file.get(), 0);
  handle_.reset(reinterpret_cast<std::intptr_t>(file.release()));
  return State::held;
}

bool FileLock::leave_note(std::string_view note) {
  const HANDLE file = win32::to_handle(handle_.get());
  if (!handle_.valid() || !is_own_lock_file(file))
    return false;
  // Written before the older note is cut off, so that a reader finds either
  // note whole or a note that is no note, never an empty file in between.
  const std::string text = "\n" + std::string(note);
  OVERLAPPED at{};
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, &at) &&
         written == text.size() && set_size(file, static_cast<LONGLONG>(text.size()));
}

} // namespace platform
