#include "platform/files.h"
#include "platform/output.h"

#include "platform/win32_support.h"

#include <restartmanager.h>
#include <winternl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

// ntdll has it, but winternl.h does not declare it.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID context, PIO_STATUS_BLOCK status,
                                               PVOID information, ULONG length,
                                               FILE_INFORMATION_CLASS kind, BOOLEAN single,
                                               PUNICODE_STRING name, BOOLEAN restart);

namespace platform {

namespace {

using win32::last_error;

using Handle = win32::ScopedHandle;

// Converts UTF-8 text to UTF-16; text that is not valid UTF-8 gives nothing,
// so that it never names another file than the one meant.
std::wstring wide_from_utf8(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX)
    return {};
  const int length = static_cast<int>(text.size());
  int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (size <= 0)
    return {};
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  size =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, result.data(), size);
  result.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return result;
}

} // namespace

std::string win32::holders_of(std::initializer_list<const Path *> files) {
  const std::string unknown = "The system could not tell which process holds it.";
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (RmStartSession(&session, 0, key) != ERROR_SUCCESS)
    return unknown;
  std::vector<LPCWSTR> names;
  for (const Path *file : files)
    names.push_back(file->c_str());
  std::vector<RM_PROCESS_INFO> processes;
  DWORD result = RmRegisterResources(session, static_cast<UINT>(names.size()), names.data(), 0,
                                     nullptr, 0, nullptr);
  // The list may grow between the call that sizes it and the one that fills it.
  for (int tries = 0; result == ERROR_SUCCESS && tries < 3; ++tries) {
    UINT needed = 0;
    UINT count = static_cast<UINT>(processes.size());
    DWORD reasons = 0;
    result = RmGetList(session, &needed, &count, processes.empty() ? nullptr : processes.data(),
                       &reasons);
    if (result == ERROR_MORE_DATA) {
      processes.resize(needed);
      result = ERROR_SUCCESS;
      continue;
    }
    if (result == ERROR_SUCCESS) {
      processes.resize(count);
      break;
    }
  }
  RmEndSession(session);
  if (result != ERROR_SUCCESS || processes.empty())
    return unknown;
  std::string text = "It is held by ";
  for (const RM_PROCESS_INFO &process : processes) {
    if (&process != &processes.front())
      text += ", ";
    std::wstring_view name = process.strAppName;
    if (name.empty())
      name = process.strServiceShortName;
    text += name.empty() ? std::string("a process") : win32::ansi_from_wide(name);
    text += " (process " + std::to_string(process.Process.dwProcessId) + ")";
  }
  return text + ".";
}

namespace {

using win32::is_transient;
using win32::refused;
using win32::retry;

std::wstring strip_long_path_prefix(std::wstring path) {
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    return L"\\\\" + path.substr(8);
  if (path.compare(0, 4, L"\\\\?\\") == 0)
    return path.substr(4);
  return path;
}

std::wstring final_path(HANDLE handle) {
  std::wstring buffer(512, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0)
      return {};
    if (length < buffer.size()) {
      buffer.resize(length);
      return buffer;
    }
    // Too small: `length` is the size needed, terminator included.
    buffer.resize(length);
  }
}

Failure remove_file(const Path &path, DWORD attributes, HoldWaits &waits) {
  // Like a move, a delete may be refused for a while by a scanner. Access
  // denied may also mean a read-only file: that attribute goes once.
  bool writable = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  const DWORD code = retry(
      waits,
      [&] {
        if (DeleteFileW(path.c_str()))
          return true;
        if (GetLastError() != ERROR_ACCESS_DENIED || writable)
          return false;
        writable = true;
        if (SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}))
          return DeleteFileW(path.c_str()) != FALSE;
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      },
      is_transient);
  if (code != 0)
    return refused(code, "DeleteFileW", path);
  return std::nullopt;
}

Failure remove_directory(const Path &path, DWORD attributes, HoldWaits &waits) {
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
    SetFileAttributesW(path.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  // Files just deleted may linger until whoever has them open lets go (a
  // scanner, an indexer), keeping a real folder non-empty for a moment.
  const bool is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const DWORD code = retry(
      waits, [&] { return RemoveDirectoryW(path.c_str()) != FALSE; },
      [&](DWORD error) {
        return (error == ERROR_DIR_NOT_EMPTY && !is_link) || is_transient(error);
      });
  if (code != 0)
    return refused(code, "RemoveDirectoryW", path);
  return std::nullopt;
}

/// Opens the folder at `path` into `held` so that it stays where it is while
/// held: opened to list it (an open for attributes alone takes no part in
/// sharing) and without FILE_SHARE_DELETE, nobody can rename, delete or
/// replace it meanwhile, while the files and folders in it can still be
/// made, moved and removed. A link or junction is opened as itself, and
/// refused.
Failure hold_folder(const Path &path, Handle &held, HoldWaits &waits) {
  // Refused while another program has the folder open without sharing it,
  // or is renaming it: waited for, as a refused move is.
  Handle folder;
  const DWORD code = retry(
      waits,
      [&] {
        folder.reset(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
        return folder.valid();
      },
      is_transient);
  if (code != 0)
    return refused(code, "CreateFileW", path);
  // The attributes alone: GetFileInformationByHandle also asks for the
  // volume's serial number, which costs Wine a call to another process for
  // every folder.
  FILE_BASIC_INFO information;
  if (!GetFileInformationByHandleEx(folder.get(), FileBasicInfo, &information, sizeof information))
    return last_error("GetFileInformationByHandleEx", path);
  if ((information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return SystemError{ErrorKind::invalid_input,
                       win32::quoted(path) + " is a link or junction, and none is followed"};
  if ((information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return win32::error_from_code(ERROR_PATH_NOT_FOUND, "CreateFileW", path);
  held = std::move(folder);
  return std::nullopt;
}

struct Entry {
  std::wstring name;
  DWORD attributes;
};

/// `path`, absolute, in the form that Windows takes as it is written: no
/// name in it is read as a device (`com1.log`), and no trailing dot or blank
/// is dropped.
Path verbatim(const Path &path) {
  if (path.native().compare(0, 4, L"\\\\?\\") == 0)
    return path;
  // That form takes every step and separator as it is written.
  const std::wstring text = path.lexically_normal().native();
  if (text.compare(0, 2, L"\\\\") == 0)
    return Path(L"\\\\?\\UNC\\" + text.substr(2));
  return Path(L"\\\\?\\" + text);
}

/// The serial number of the volume that holds the open `file`; nothing when
/// the system cannot tell it.
std::optional<DWORD> volume_serial(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information))
    return std::nullopt;
  return information.dwVolumeSerialNumber;
}

/// Whether the open folder `held` lies on the volume `serial` (nothing: not
/// known), as far as the system tells.
bool on_volume(HANDLE held, std::optional<DWORD> serial) {
  if (!serial)
    return true;
  const std::optional<DWORD> own = volume_serial(held);
  return !own || *own == *serial;
}

/// What is left of a tree at a folder of another volume in it.
SystemError other_volume_left(const Path &shown, const Path &folder) {
  return {ErrorKind::cross_device,
          "removing " + win32::quoted(shown) + ": " + win32::quoted(folder) +
              " is a mount point (a folder of another volume); it is not entered, and it stays "
              "with the folders that hold it"};
}

/// Removes everything in `folder`, which the caller holds, but for folders
/// of another volume than `serial`: the first of those goes to `left`, and
/// each stays with the folders that hold it.
Failure remove_contents(const Path &folder, std::optional<DWORD> serial, HoldWaits &waits,
                        Failure &left) {
  std::vector<Entry> entries;
  {
    const Path pattern = folder / L"*";
    WIN32_FIND_DATAW data;
    win32::FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                            FindExSearchNameMatch, nullptr,
                                            FIND_FIRST_EX_LARGE_FETCH));
    if (!find.valid()) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND)
        return std::nullopt;
      return last_error("FindFirstFileExW", pattern);
    }
    do {
      const std::wstring_view name = data.cFileName;
      if (name != L"." && name != L"..")
        entries.push_back({std::wstring(name), data.dwFileAttributes});
    } while (FindNextFileW(find.get(), &data));
    const DWORD code = GetLastError();
    if (code != ERROR_NO_MORE_FILES)
      return win32::error_from_code(code, "FindNextFileW", pattern);
  }

  for (const Entry &entry : entries) {
    // A name that Windows would read as a device, made by another system, is
    // reached through the verbatim form, as is everything below it.
    const Path child = verbatim(folder / entry.name);
    const bool is_folder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool is_link = (entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    Failure failure;
    if (is_folder && !is_link) {
      // Held while it is emptied: a junction put in its place meanwhile is
      // never walked into.
      Handle held;
      failure = hold_folder(child, held, waits);
      if (!failure && !on_volume(held.get(), serial)) {
        if (!left)
          left = other_volume_left(folder, child);
        continue;
      }
      Failure left_inside;
      if (!failure)
        failure = remove_contents(child, serial, waits, left_inside);
      held.reset();
      if (!failure && left_inside) {
        if (!left)
          left = std::move(left_inside);
        continue;
      }
      if (!failure)
        failure = remove_directory(child, entry.attributes, waits);
    } else if (is_folder) {
      // A junction or folder link: remove the link, never what it points to.
      failure = remove_directory(child, entry.attributes, waits);
    } else {
      failure = remove_file(child, entry.attributes, waits);
    }
    if (failure)
      return failure;
  }
  return std::nullopt;
}

} // namespace

Path resolved_current_directory() {
  std::wstring current;
  for (;;) {
    const DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0)
      return Path();
    current.assign(size, L'\0');
    const DWORD length = GetCurrentDirectoryW(size, current.data());
    if (length == 0)
      return Path();
    // Another thread may have changed the directory in between; try again.
    if (length < size) {
      current.resize(length);
      break;
    }
  }

  Handle folder(CreateFileW(current.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (folder.valid()) {
    std::wstring resolved = final_path(folder.get());
    if (!resolved.empty())
      return Path(strip_long_path_prefix(std::move(resolved)));
  }
  // GetCurrentDirectoryW already gives the full, unresolved form.
  return Path(current);
}

Path path_from_native(std::string_view text) { return Path(win32::wide_from_ansi(text)); }

std::string native_from_path(const Path &path) { return win32::ansi_from_wide(path.native()); }

Path path_from_text(std::string_view text, TextEncoding encoding) {
  if (encoding == TextEncoding::native)
    return path_from_native(text);
  return Path(wide_from_utf8(text));
}

std::string native_from_text(std::string_view text, TextEncoding encoding) {
  if (encoding == TextEncoding::native)
    return std::string(text);
  return win32::ansi_from_wide(wide_from_utf8(text));
}

namespace {

/// Whether the open `file` is a plain file on disk: no folder, device, pipe or
/// reparse point. Fills `information` when it can be read.
bool is_file_on_disk(const Handle &file, BY_HANDLE_FILE_INFORMATION &information) {
  return GetFileType(file.get()) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(file.get(), &information) &&
         (information.dwFileAttributes &
          (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

/// Reads the regular file at `path`, of at most `max_size` bytes, its last
/// step not followed.
Result<std::string> read_regular_file(const Path &path, std::size_t max_size, HoldWaits &waits) {
  // Refused while another program has it open without sharing it (a
  // scanner, an editor saving it): waited for, as a refused move is.
  Handle file;
  const DWORD code = retry(
      waits,
      [&] {
        file.reset(CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return file.valid();
      },
      is_transient);
  if (code != 0)
    return refused(code, "CreateFileW", path);
  BY_HANDLE_FILE_INFORMATION information;
  if (!is_file_on_disk(file, information))
    return SystemError{ErrorKind::invalid_input,
                       win32::quoted(path) + " is not a regular file; it is not read"};
  // A second name may be a file's anywhere on the volume, and an open that
  // follows no reparse point does not see one.
  if (information.nNumberOfLinks > 1)
    return SystemError{ErrorKind::invalid_input, win32::quoted(path) + " has " +
                                                     std::to_string(information.nNumberOfLinks) +
                                                     " names (hard links); it is not read"};
  const auto too_large = [&] {
    return SystemError{ErrorKind::invalid_input, win32::quoted(path) + " is larger than " +
                                                     std::to_string(max_size) +
                                                     " bytes; it is not read"};
  };
  const unsigned long long size =
      (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > max_size)
    return too_large();
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  constexpr DWORD chunk = 64 * 1024;
  std::vector<char> buffer(chunk);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer.data(), chunk, &read, nullptr))
      return last_error("ReadFile", path);
    if (read == 0)
      break;
    // It may be growing while it is read.
    if (read > max_size - data.size())
      return too_large();
    data.append(buffer.data(), read);
  }
  return data;
}

/// Makes the file `path`, where nothing may be, holding `contents`.
Failure write_new_file(const Path &path, std::string_view contents, BaseFolder::Contents reach) {
  // CREATE_NEW fails on anything there, a link included.
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid())
    return last_error("CreateFileW", path);
  std::string_view rest = contents;
  while (!rest.empty()) {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file.get(), rest.data(), size, &written, nullptr))
      return last_error("WriteFile", path);
    rest.remove_prefix(written);
  }
  if (reach == BaseFolder::Contents::on_disk && !FlushFileBuffers(file.get()))
    return last_error("FlushFileBuffers", path);
  return std::nullopt;
}

/// The fingerprint of the regular file at `path`, its last step not
/// followed; nothing when it is no regular file or cannot be read.
std::optional<std::string> fingerprint_of_file(const Path &path) {
  Handle file(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION information;
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &information) ||
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return std::nullopt;
  ContentFingerprint fingerprint;
  constexpr DWORD chunk = 64 * 1024;
  std::vector<char> buffer(chunk);
  // Only the bytes that the file held as it was opened: one that another
  // program keeps writing to ends the read all the same.
  std::uint64_t left = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  while (left > 0) {
    DWORD read = 0;
    const DWORD want = left < chunk ? static_cast<DWORD>(left) : chunk;
    if (!ReadFile(file.get(), buffer.data(), want, &read, nullptr))
      return std::nullopt;
    if (read == 0)
      break;
    fingerprint.add(std::string_view(buffer.data(), read));
    left -= read;
  }
  return fingerprint.text();
}

} // namespace

bool exists(const Path &path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_link(const Path &path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// What the installation folder's operations do once the folders of their way
// are held: the calls on the whole path.
namespace {

std::string wide_file_number(HANDLE file);

/// The file's 64-bit index on its volume. Asked of the file system alone:
/// GetFileInformationByHandle and FILE_ID_INFO also ask for the volume's
/// serial number, which costs Wine a call to another process each time.
std::optional<std::uint64_t> file_index(HANDLE file) {
  struct {
    LARGE_INTEGER index;
  } information;
  IO_STATUS_BLOCK status;
  if (NtQueryInformationFile(file, &status, &information, sizeof information,
                             FileInternalInformation) < 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(information.index.QuadPart);
}

/// What `BaseFolder::identity_of` tells of the entry at `path`; the 128-bit
/// number is asked for only on a volume that may give one (`wide_numbers`).
std::optional<std::string> identity_of(const Path &path, bool wide_numbers) {
  // Attributes alone: no sharing mode of another opener refuses this.
  Handle file(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!file.valid() ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic) ||
      !GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard))
    return std::nullopt;
  // The 64-bit index, as journals of earlier updaters have it, where it is
  // the whole number (NTFS); else (ReFS, whose 64-bit index is not unique)
  // the 128-bit number with the volume's serial, marked as such.
  std::string number = wide_numbers ? wide_file_number(file.get()) : std::string();
  if (number.empty()) {
    const auto index = file_index(file.get());
    if (!index)
      return std::nullopt;
    number = std::to_string(*index);
  }
  // A folder's time changes with what is put in it.
  if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return "d" + number;
  const auto size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  const auto written = static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart);
  return "f" + number + "-" + std::to_string(size) + "-" + std::to_string(written);
}

/// The name of the file system of the volume that holds `path`, in lower
/// case ("ntfs", "refs", "fat32", "exfat"), or nothing when it cannot be told.
std::optional<std::wstring> volume_kind(const Path &path) {
  Handle folder(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  WCHAR name[MAX_PATH + 1] = {};
  if (!folder.valid() || !GetVolumeInformationByHandleW(folder.get(), nullptr, 0, nullptr, nullptr,
                                                        nullptr, name, MAX_PATH + 1))
    return std::nullopt;
  return lower_case(Path(name));
}

Failure create_directory(const Path &path) {
  if (!CreateDirectoryW(path.c_str(), nullptr))
    return last_error("CreateDirectoryW", path);
  return std::nullopt;
}

Failure remove_empty_directory(const Path &path, HoldWaits &waits);

Failure remove_entry(const Path &path, HoldWaits &waits) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return last_error("GetFileAttributesW", path);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return remove_empty_directory(path, waits);
  return remove_file(path, attributes, waits);
}

Failure remove_empty_directory(const Path &path, HoldWaits &waits) {
  // A folder that another program has open (an Explorer window, a current
  // folder) is waited for as a file is; one that is not empty is not.
  const DWORD code = retry(
      waits, [&] { return RemoveDirectoryW(path.c_str()) != FALSE; }, is_transient);
  if (code != 0)
    return refused(code, "RemoveDirectoryW", path);
  return std::nullopt;
}

Failure remove_tree(const Path &path, HoldWaits &waits) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return std::nullopt;
    return win32::error_from_code(code, "GetFileAttributesW", path);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return remove_file(path, attributes, waits);
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    Handle held;
    if (auto failure = hold_folder(path, held, waits))
      return failure;
    // The volume of the folder that holds it: nothing of another is entered.
    const Handle above(CreateFileW(path.parent_path().c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    const std::optional<DWORD> serial = above.valid() ? volume_serial(above.get()) : std::nullopt;
    if (!on_volume(held.get(), serial))
      return other_volume_left(path, path);
    Failure left;
    if (auto failure = remove_contents(path, serial, waits, left))
      return failure;
    if (left)
      return left;
  }
  return remove_directory(path, attributes, waits);
}

/// How many folders below the installation folder stay held between
/// operations; past that, those held longest unused are let go.
constexpr std::size_t MAX_HELD_FOLDERS = 128;

/// The key of the folder `relative` among those held: its steps as written,
/// or (`compared`) as the file system compares names.
std::wstring way_key(const Path &relative, bool compared) {
  std::wstring key;
  for (const Path &step : relative) {
    if (step.empty() || step == L".")
      continue;
    if (!key.empty())
      key += L'\\';
    key += compared ? name_key(step) : step.native();
  }
  return key;
}

/// The most names of one folder that are kept to tell stored names.
constexpr std::size_t MAX_LISTED_NAMES = 4096;

/// The names in the open folder `folder`, by their lower case; nothing when
/// they cannot be read, or are more than MAX_LISTED_NAMES.
std::optional<std::unordered_map<std::wstring, std::wstring>> names_of(HANDLE folder) {
  std::unordered_map<std::wstring, std::wstring> names;
  std::vector<ULONGLONG> buffer(64 * 1024 / sizeof(ULONGLONG));
  constexpr auto FILE_NAMES_INFORMATION_CLASS = static_cast<FILE_INFORMATION_CLASS>(12);
  for (BOOLEAN restart = TRUE;; restart = FALSE) {
    IO_STATUS_BLOCK status;
    const NTSTATUS result =
        NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status, buffer.data(),
                             static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)),
                             FILE_NAMES_INFORMATION_CLASS, FALSE, nullptr, restart);
    if (result == static_cast<NTSTATUS>(0x80000006L)) // STATUS_NO_MORE_FILES
      return names;
    if (result < 0)
      return std::nullopt;
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer.data());
    for (ULONG offset = 0;;) {
      const auto *entry = reinterpret_cast<const FILE_NAMES_INFORMATION *>(bytes + offset);
      const std::wstring name(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
      if (name != L"." && name != L"..") {
        if (names.size() == MAX_LISTED_NAMES)
          return std::nullopt;
        names.emplace(lower_case(Path(name)), name);
      }
      if (entry->NextEntryOffset == 0)
        break;
      offset += entry->NextEntryOffset;
    }
  }
}

} // namespace

/// The folders below the installation folder that its operations have held,
/// kept held from one operation to the next (as `hold_folder` holds one) so
/// that each is opened once, not once for every operation that passes it.
/// With every folder from the installation folder down to it held, and so
/// none of them able to move, a path through them reaches the installation's
/// own files, whatever another program does meanwhile. A folder is let go
/// before it is itself moved or removed, with everything held below it.
class OpenFolders {
public:
  /// Whether the volume may give numbers wider than 64 bits, once known.
  std::optional<bool> wide_numbers;

  /// A new operation starts: what it holds is not let go until it ends.
  void start_operation() { ++operation_; }

  /// Holds every folder from the installation folder `base` down to the one
  /// that holds `relative`, and refuses a step that leads out of it.
  Failure hold_way(const Path &base, const Path &relative, HoldWaits &waits) {
    std::wstring key, parent;
    Path folder = base;
    for (const Path &step : relative.parent_path()) {
      if (step.empty() || step == L".")
        continue;
      if (step == L".." || step.has_root_name() || step.has_root_directory())
        return SystemError{ErrorKind::invalid_input,
                           win32::quoted(base / relative) + " leads out of the installation"};
      folder /= step;
      parent = key;
      if (!key.empty())
        key += L'\\';
      key += step.native();
      if (auto found = held_.find(key); found != held_.end()) {
        found->second.used = operation_;
        continue;
      }
      make_room();
      Held held{Handle(), parent, way_key(Path(key), true), 0, operation_};
      if (auto failure = hold_folder(folder, held.handle, waits))
        return failure;
      held_.emplace(key, std::move(held));
      if (!parent.empty())
        ++held_.at(parent).children;
    }
    return std::nullopt;
  }

  /// Lets go of the folder `relative`, in whatever letter case it was held,
  /// and of every folder held below it, so that it can be moved or removed.
  void let_go_below(const Path &relative) {
    const std::wstring gone = way_key(relative, true);
    if (gone.empty() || held_.empty())
      return;
    for (auto held = held_.begin(); held != held_.end();) {
      const std::wstring &key = held->second.compared;
      const bool below = key.compare(0, gone.size(), gone) == 0 &&
                         (key.size() == gone.size() || key[gone.size()] == L'\\');
      if (!below) {
        ++held;
        continue;
      }
      // What is held below it goes too, so only the topmost has a parent
      // that stays.
      if (key.size() == gone.size() && !held->second.parent.empty())
        if (auto parent = held_.find(held->second.parent); parent != held_.end())
          --parent->second.children;
      held = held_.erase(held);
    }
    if (listing_ && (listing_->compared + L'\\').compare(0, gone.size() + 1, gone + L'\\') == 0)
      listing_.reset();
  }

  /// The name of `relative` as stored, from the names of the folder that
  /// holds it (`base` is the installation folder's handle), which are read
  /// once for all the entries in it, from its held handle; nothing when the
  /// name was not there then, or the names cannot be read.
  std::optional<Path> listed_name(const Path &relative, HANDLE base) {
    const std::wstring folder = way_key(relative.parent_path(), false);
    if (!listing_ || listing_->folder != folder) {
      const HANDLE held = folder_of(relative, base);
      if (held == nullptr)
        return std::nullopt;
      listing_ = Listing{folder, way_key(relative.parent_path(), true), names_of(held)};
    }
    if (!listing_->names)
      return std::nullopt;
    const auto found = listing_->names->find(lower_case(relative.filename()));
    if (found == listing_->names->end())
      return std::nullopt;
    return Path(found->second);
  }

  /// The held folder that holds `relative`, or `base` (the installation
  /// folder's own handle) for an entry at its top; null when not held.
  HANDLE folder_of(const Path &relative, HANDLE base) const {
    const std::wstring key = way_key(relative.parent_path(), false);
    if (key.empty())
      return base;
    const auto found = held_.find(key);
    return found == held_.end() ? nullptr : found->second.handle.get();
  }

private:
  struct Held {
    Handle handle;
    std::wstring parent;   ///< the key of the folder above, empty at the top
    std::wstring compared; ///< the key as the file system compares names
    std::size_t children;  ///< folders held below this one
    std::uint64_t used;    ///< the last operation that passed it
  };

  /// Lets go of the folder unused longest, among those that nothing held
  /// hangs from and that the current operation has not passed, until there
  /// is room for one more.
  void make_room() {
    while (held_.size() >= MAX_HELD_FOLDERS) {
      auto oldest = held_.end();
      for (auto held = held_.begin(); held != held_.end(); ++held)
        if (held->second.children == 0 && held->second.used != operation_ &&
            (oldest == held_.end() || held->second.used < oldest->second.used))
          oldest = held;
      if (oldest == held_.end())
        return;
      if (!oldest->second.parent.empty())
        --held_.at(oldest->second.parent).children;
      held_.erase(oldest);
    }
  }

  /// The names of one folder, by their lower case.
  struct Listing {
    std::wstring folder;   ///< its key, as written
    std::wstring compared; ///< its key as the file system compares names
    std::optional<std::unordered_map<std::wstring, std::wstring>> names;
  };

  std::unordered_map<std::wstring, Held> held_; // by the steps of the way, as written
  std::optional<Listing> listing_;
  std::uint64_t operation_ = 0;
};

namespace {

/// `name` as Windows reads the last step of a path: without the dots and
/// blanks that end it. Nothing for a name that Windows reads as something
/// else (a device, the folder above) or that may be another file's short
/// name: such a name is left to the calls that take whole paths.
std::optional<Path> plain_name(const Path &name) {
  if (name.empty() || name_refusal(name))
    return std::nullopt;
  std::wstring text = name.native();
  while (text.back() == L'.' || text.back() == L' ')
    text.pop_back();
  return Path(text);
}

/// Renames the entry `from` in the open folder `from_folder` to `to` in the
/// open folder `to_folder`, one name each, taken as written: nothing on the
/// way is looked up again, and a link at `from` is moved as itself.
/// Replaces what is at `to` only when `replace`. Returns the Win32 error, 0
/// once moved, with the call that failed in `call`.
DWORD rename_in_folders(HANDLE from_folder, const Path &from, HANDLE to_folder, const Path &to,
                        bool replace, const char *&call) {
  const std::wstring &from_name = from.native(), &to_name = to.native();
  UNICODE_STRING name{static_cast<USHORT>(from_name.size() * sizeof(WCHAR)),
                      static_cast<USHORT>(from_name.size() * sizeof(WCHAR)),
                      const_cast<PWSTR>(from_name.c_str())};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, from_folder, nullptr);
  IO_STATUS_BLOCK status;
  HANDLE opened = nullptr;
  NTSTATUS result = NtCreateFile(&opened, DELETE | SYNCHRONIZE, &attributes, &status, nullptr, 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                 FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT |
                                     FILE_SYNCHRONOUS_IO_NONALERT,
                                 nullptr, 0);
  call = "NtCreateFile";
  if (result < 0)
    return RtlNtStatusToDosError(result);
  const Handle file(opened);
  std::vector<ULONGLONG> buffer(
      (offsetof(FILE_RENAME_INFORMATION, FileName) + to_name.size() * sizeof(WCHAR)) /
          sizeof(ULONGLONG) +
      1);
  auto *rename = reinterpret_cast<FILE_RENAME_INFORMATION *>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = to_folder;
  rename->FileNameLength = static_cast<ULONG>(to_name.size() * sizeof(WCHAR));
  std::copy(to_name.begin(), to_name.end(), rename->FileName);
  result = NtSetInformationFile(file.get(), &status, rename,
                                static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG)),
                                FileRenameInformation);
  call = "NtSetInformationFile";
  return result < 0 ? RtlNtStatusToDosError(result) : 0;
}

/// Whether an operation moves or removes the entries that it names, so that
/// the folders held at and below them are let go first.
enum class Ends { stay, go };

/// The one way into the installation folder at `base`: holds it (from first
/// use, in `base_handle`, for as long as the folder object lives) and every
/// folder down to each of `relatives`, through `folders`, and then calls
/// `act` with their whole paths. A link or junction on any step fails the
/// operation before `act` is called; the last step is `act`'s to take
/// without following it.
template <typename Act, typename... Relatives>
auto through(const Path &base, SystemHandle &base_handle, std::shared_ptr<OpenFolders> &folders,
             HoldWaits &waits, Ends ends, Act act, const Relatives &...relatives) {
  using Outcome = decltype(act((base / relatives)...));
  if (!base_handle) {
    Handle folder(CreateFileW(base.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (folder.valid())
      base_handle.reset(reinterpret_cast<std::intptr_t>(folder.release()));
  }
  if (!folders)
    folders = std::make_shared<OpenFolders>();
  folders->start_operation();
  if (ends == Ends::go)
    (folders->let_go_below(relatives), ...);
  Failure failure;
  ((failure = failure ? failure : folders->hold_way(base, relatives, waits)), ...);
  if (failure) {
    if constexpr (std::is_constructible_v<Outcome, SystemError>)
      return Outcome(*failure);
    else
      return Outcome(); // nothing to tell
  }
  return act((base / relatives)...);
}

/// Moves `from` to `to`, both below the installation folder at `base`,
/// replacing what is at `to` only when `replace`.
Failure move_entry(const Path &base, SystemHandle &base_handle,
                   std::shared_ptr<OpenFolders> &folders, HoldWaits &waits, const Path &from,
                   const Path &to, bool replace) {
  return through(
      base, base_handle, folders, waits, Ends::go,
      [&](const Path &source, const Path &target) {
        // Each name in the folder that holds it, as held: the way to it is
        // not walked again.
        const auto held_base = reinterpret_cast<HANDLE>(base_handle.get());
        const HANDLE from_folder = base_handle ? folders->folder_of(from, held_base) : nullptr;
        const HANDLE to_folder = base_handle ? folders->folder_of(to, held_base) : nullptr;
        const auto from_name = plain_name(from.filename()), to_name = plain_name(to.filename());
        const char *call = "MoveFileExW";
        const DWORD code = retry(
            waits,
            [&] {
              if (from_folder == nullptr || to_folder == nullptr || !from_name || !to_name)
                return MoveFileExW(source.c_str(), target.c_str(),
                                   (replace ? MOVEFILE_REPLACE_EXISTING : 0) |
                                       MOVEFILE_WRITE_THROUGH) != FALSE;
              const DWORD error =
                  rename_in_folders(from_folder, *from_name, to_folder, *to_name, replace, call);
              SetLastError(error);
              return error == 0;
            },
            is_transient);
        return code != 0 ? Failure(refused(code, call, source, target)) : std::nullopt;
      },
      from, to);
}

} // namespace

std::optional<std::vector<Path::string_type>> BaseFolder::names_in(const Path &,
                                                                   std::size_t) const {
  // Every entry is looked up on its own here.
  return std::nullopt;
}

namespace {

/// Whether identities of files on the volume of `base` take the 128-bit
/// number; asked of the volume once for each folder.
bool wide_numbers_of(const Path &base, std::shared_ptr<OpenFolders> &folders) {
  if (!folders)
    folders = std::make_shared<OpenFolders>();
  // Only ReFS gives numbers wider than 64 bits; where the kind cannot be
  // told, the wide number is asked for too.
  if (!folders->wide_numbers) {
    const auto kind = volume_kind(base);
    folders->wide_numbers = !kind || *kind == L"refs";
  }
  return *folders->wide_numbers;
}

} // namespace

std::optional<std::string> BaseFolder::identity_of(const Path &relative) const {
  // A look only, as `kind_of`; the link at its end is not followed.
  return platform::identity_of(path_ / relative, wide_numbers_of(path_, folders_));
}

std::optional<std::string> BaseFolder::running_image_identity() const {
  // The name that the image was loaded from: asked before anything moves,
  // it still names that file.
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0)
      return std::nullopt;
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(name.size() * 2);
  }
  return platform::identity_of(Path(name), wide_numbers_of(path_, folders_));
}

Path BaseFolder::stored_name(const Path &relative) const {
  // A look only, as `kind_of`. The names of a folder are read once for all
  // its entries, since under Wine a search for one name reads the whole
  // folder too; a name that was not there then is searched for on its own.
  const std::optional<Path> listed = through(
      path_, handle_, folders_, hold_waits_, Ends::stay,
      [&](const Path &) {
        return handle_ ? folders_->listed_name(relative, reinterpret_cast<HANDLE>(handle_.get()))
                       : std::nullopt;
      },
      relative);
  if (listed)
    return relative.parent_path() / *listed;
  const Path full = path_ / relative;
  WIN32_FIND_DATAW data;
  const win32::FindHandle find(
      FindFirstFileExW(full.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (!find.valid())
    return relative;
  // Only the same name in another letter case: never a short name's long one.
  if (lower_case(Path(data.cFileName)) != lower_case(relative.filename()))
    return relative;
  return relative.parent_path() / data.cFileName;
}

EntryKind BaseFolder::kind_of(const Path &relative) const {
  // A look only: each operation holds the folders of its own way, so a
  // link that appears after this look still fails it.
  const Path full = path_ / relative;
  const DWORD attributes = GetFileAttributesW(full.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
        code == ERROR_INVALID_NAME || code == ERROR_FILENAME_EXCED_RANGE || code == ERROR_DIRECTORY)
      return EntryKind::missing;
    return EntryKind::other;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return EntryKind::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return EntryKind::directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
    return EntryKind::other;
  return EntryKind::file;
}

Failure BaseFolder::create_directory(const Path &relative) const {
  return through(path_, handle_, folders_, hold_waits_, Ends::stay, platform::create_directory,
                 relative);
}

Failure BaseFolder::move_replace(const Path &from, const Path &to) const {
  return move_entry(path_, handle_, folders_, hold_waits_, from, to, true);
}

Failure BaseFolder::move_no_replace(const Path &from, const Path &to) const {
  // Without replacing, the move fails on anything at `to`.
  return move_entry(path_, handle_, folders_, hold_waits_, from, to, false);
}

Failure BaseFolder::remove_entry(const Path &relative) const {
  return through(
      path_, handle_, folders_, hold_waits_, Ends::go,
      [&](const Path &path) { return platform::remove_entry(path, hold_waits_); }, relative);
}

Failure BaseFolder::remove_empty_directory(const Path &relative) const {
  return through(
      path_, handle_, folders_, hold_waits_, Ends::go,
      [&](const Path &path) { return platform::remove_empty_directory(path, hold_waits_); },
      relative);
}

Failure BaseFolder::remove_tree(const Path &relative) const {
  Failure failure = through(
      path_, handle_, folders_, hold_waits_, Ends::go,
      [&](const Path &path) { return platform::remove_tree(path, hold_waits_); }, relative);
  // A folder of the way missing: nothing is there.
  if (failure && failure->kind == ErrorKind::not_found)
    return std::nullopt;
  return failure;
}

Result<std::string> BaseFolder::read_file(const Path &relative, std::size_t max_size) const {
  return through(
      path_, handle_, folders_, hold_waits_, Ends::stay,
      [&](const Path &path) { return read_regular_file(path, max_size, hold_waits_); }, relative);
}

Failure BaseFolder::create_file(const Path &relative, std::string_view contents,
                                Contents reach) const {
  return through(
      path_, handle_, folders_, hold_waits_, Ends::stay,
      [&](const Path &path) { return write_new_file(path, contents, reach); }, relative);
}

Result<AppendFile> BaseFolder::open_for_appending(const Path &relative) const {
  return through(
      path_, handle_, folders_, hold_waits_, Ends::stay,
      [&](const Path &path) -> Result<AppendFile> {
        // No SECURITY_ATTRIBUTES: the handle is not inheritable. Others may
        // read, write and rename the file while it is open. A link or
        // junction is opened as itself, and refused: no file elsewhere is
        // written through it. Only a file on disk is written to.
        Handle file(CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
        if (!file.valid())
          return last_error("CreateFileW", relative);
        BY_HANDLE_FILE_INFORMATION information;
        if (!is_file_on_disk(file, information))
          return SystemError{ErrorKind::invalid_input,
                             win32::quoted(relative) + " is not a regular file"};
        // A second name may be a file's anywhere on the volume: a hard link
        // is refused, as an open that follows no reparse point does not see
        // one.
        if (information.nNumberOfLinks > 1)
          return SystemError{ErrorKind::invalid_input,
                             win32::quoted(relative) + " has " +
                                 std::to_string(information.nNumberOfLinks) +
                                 " names (hard links); it is not written to"};
        return AppendFile(SystemHandle(reinterpret_cast<std::intptr_t>(file.release())), relative);
      },
      relative);
}

Failure BaseFolder::flush_folder(const Path &) const {
  // NTFS logs renames in the order they are made, so none reaches the disk
  // before one made earlier; a folder has nothing else to flush.
  return std::nullopt;
}

Failure BaseFolder::sync() const {
  // Flushing a whole volume takes administrator rights on Windows; NTFS
  // journals its renames in order, which is what the caller relies on.
  return std::nullopt;
}

// What a volume keeps of a file's identity, and what its contents are.

namespace {

/// FILE_ID_INFO, which the headers give only for newer targets than this
/// build's; the class's number is fixed.
struct WideFileId {
  ULONGLONG volume;
  BYTE id[16];
};
constexpr auto FILE_ID_INFO_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

std::string wide_file_number(HANDLE file) {
  WideFileId information;
  if (!GetFileInformationByHandleEx(file, FILE_ID_INFO_CLASS, &information, sizeof information))
    return {}; // before Windows 8, or a file system that cannot tell
  // Its low half first: a number that fits 64 bits is the index itself.
  if (std::all_of(std::begin(information.id) + 8, std::end(information.id),
                  [](BYTE byte) { return byte == 0; }))
    return {};
  std::string text = "x";
  char digits[3];
  for (const BYTE byte : information.id) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text + "." + std::to_string(information.volume);
}

} // namespace

// Windows opens a file by its name in any letter case, on every volume.
bool BaseFolder::folds_case() const { return true; }

bool BaseFolder::keeps_file_numbers() const {
  // A share's numbers are the server's, which some do not keep.
  const std::wstring root = path_.root_name().native() + L"\\";
  if (path_.root_name().native().rfind(L"\\\\", 0) == 0 ||
      GetDriveTypeW(root.c_str()) == DRIVE_REMOTE)
    return false;
  const auto kind = volume_kind(path_);
  if (!kind)
    return false;
  // FAT and exFAT make a file's number from its folder and its place there.
  return kind->compare(0, 3, L"fat") != 0 && *kind != L"exfat";
}

std::optional<std::string> BaseFolder::fingerprint_of(const Path &relative) const {
  return through(path_, handle_, folders_, hold_waits_, Ends::stay, fingerprint_of_file, relative);
}

} // namespace platform
