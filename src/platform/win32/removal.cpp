#include "platform/win32/removal.h"

#include "platform/win32/held_folders.h"
#include "platform/win32/identity.h"
#include "platform/win32/retry.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::win32 {

namespace {

using Handle = ScopedHandle;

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

/// A name found in a folder, with its attributes.
struct FoundName {
  std::wstring name;
  DWORD attributes;
};

/// `path`, absolute, in the form that Windows takes as it is written: no
/// name in it is read as a device (`com1.log`), and no trailing dot or blank
/// is dropped.
Path verbatim(const Path &path) {
  const std::wstring &text = path.native();
  if (text.compare(0, 4, L"\\\\?\\") == 0)
    return path;
  // That form takes every step and separator as it is written, so the steps
  // go in as Windows would read them: one backslash between them, no "."
  // or "..".
  // Made as text: the library's path operations may drop a step unnoticed
  // where memory runs out (see `append_step`).
  const bool share = text.compare(0, 2, L"\\\\") == 0 || text.compare(0, 2, L"//") == 0;
  // The drive, or the server and share, stay whatever follows.
  const std::size_t fixed = share ? 2 : 1;
  std::vector<std::wstring_view> steps;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find_first_of(L"\\/", at), text.size());
    const std::wstring_view step = std::wstring_view(text).substr(at, end - at);
    at = end + 1;
    if (step.empty() || step == L".")
      continue;
    if (step == L".." && steps.size() > fixed)
      steps.pop_back();
    else if (step != L"..")
      steps.push_back(step);
  }
  std::wstring form = share ? L"\\\\?\\UNC" : L"\\\\?";
  for (const std::wstring_view step : steps) {
    form += L'\\';
    form += step;
  }
  return Path(std::move(form));
}

/// The serial number of the volume that holds the open `file`; nothing when

/// Whether the open folder `held` lies on the volume `serial` (nothing: not
/// known), as far as the system tells.
bool on_volume(HANDLE held, std::optional<DWORD> serial) {
  if (!serial)
    return true;
  const std::optional<DWORD> own = volume_serial(held);
  return !own || *own == *serial;
}

/// What is left of a tree at a folder of another volume in it.
SystemError other_volume_left(const Path &removed, const Path &mount_point) {
  return {ErrorKind::cross_device,
          "removing " + win32::quoted(removed) + ": " + win32::quoted(mount_point) +
              " is a mount point (a folder of another volume); it is not entered, and it stays "
              "with the folders that hold it"};
}

/// Reads the names in `folder` but for "." and "..", with their attributes,
/// into `found`.
Failure find_names(const Path &folder, std::vector<FoundName> &found) {
  const Path pattern = joined(folder, L"*");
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
      found.push_back({std::wstring(name), data.dwFileAttributes});
  } while (FindNextFileW(find.get(), &data));
  const DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES)
    return win32::error_from_code(code, "FindNextFileW", pattern);
  return std::nullopt;
}

/// Removes everything in `folder`, which the caller holds, but for folders
/// of another volume than `serial`: the first of those goes to `left`, and
/// each stays with the folders that hold it.
// Each kind of name (a folder, a link, a file) with what stops its removal:
// clearer read down in one place than split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
Failure remove_contents(const Path &folder, std::optional<DWORD> serial, HoldWaits &waits,
                        Failure &left) {
  std::vector<FoundName> entries;
  if (auto failure = find_names(folder, entries))
    return failure;

  for (const FoundName &entry : entries) {
    // A name that Windows would read as a device, made by another system, is
    // reached through the verbatim form, as is everything below it.
    const Path child = verbatim(joined(folder, entry.name));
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

} // namespace platform::win32
