// Paths as text, and the working folder: UTF-16 names, converted at the edge.

#include "platform/files.h"
#include "platform/win32/win32_support.h"

#include <climits>
#include <string>
#include <string_view>

namespace platform {

namespace {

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

} // namespace platform
