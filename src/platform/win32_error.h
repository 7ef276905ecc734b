#pragma once

// Internal to the Windows platform sources: text conversion and error
// reporting shared by the *_win32.cpp files.

#include <windows.h>

#include "platform/error.h"
#include "platform/files.h"

#include <climits>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace platform::win32 {

/// Converts UTF-16 text to the ANSI code page; characters it cannot hold
/// become '?'.
inline std::string ansi_from_wide(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX)
    return {};
  const int length = static_cast<int>(text.size());
  // No best-fit look-alikes: a path that cannot be represented must not turn
  // into a different, valid one. The UTF-8 code page refuses the flag.
  DWORD flags = WC_NO_BEST_FIT_CHARS;
  int size = WideCharToMultiByte(CP_ACP, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) {
    flags = 0;
    size = WideCharToMultiByte(CP_ACP, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
      return {};
  }
  std::string result(static_cast<std::size_t>(size), '\0');
  size = WideCharToMultiByte(CP_ACP, flags, text.data(), length, result.data(), size, nullptr,
                             nullptr);
  result.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return result;
}

/// Converts ANSI code page text to UTF-16.
inline std::wstring wide_from_ansi(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX)
    return {};
  const int length = static_cast<int>(text.size());
  int size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
  if (size <= 0)
    return {};
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, result.data(), size);
  result.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
  return result;
}

/// The system's description of an error code, without the trailing line break.
inline std::string system_message(DWORD code) {
  wchar_t *buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer != nullptr)
    text.assign(buffer, length);
  if (buffer != nullptr)
    LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  if (text.empty())
    return "error " + std::to_string(code);
  return ansi_from_wide(text);
}

inline ErrorKind kind_from_code(DWORD code) {
  switch (code) {
  case ERROR_ACCESS_DENIED:
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
  case ERROR_WRITE_PROTECT:
    return ErrorKind::access_denied;
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    return ErrorKind::not_found;
  case ERROR_ALREADY_EXISTS:
  case ERROR_FILE_EXISTS:
    return ErrorKind::already_exists;
  default:
    return ErrorKind::other;
  }
}

/// `"path"` in the ANSI code page, for messages.
inline std::string quoted(const Path &path) { return '"' + ansi_from_wide(path.native()) + '"'; }

/// An error for `code` from `call` with the given paths as its arguments,
/// e.g. `MoveFileExW("C:\a", "C:\b"): Access is denied.`
template <typename... Paths>
SystemError error_from_code(DWORD code, std::string_view call, const Paths &...paths) {
  const std::initializer_list<std::string> arguments{quoted(paths)...};
  std::string message(call);
  message += '(';
  for (const std::string &argument : arguments) {
    if (&argument != arguments.begin())
      message += ", ";
    message += argument;
  }
  message += "): ";
  message += system_message(code);
  return SystemError{kind_from_code(code), std::move(message)};
}

/// The same for the calling thread's last error; call it straight after the
/// failed call.
template <typename... Paths> SystemError last_error(std::string_view call, const Paths &...paths) {
  return error_from_code(GetLastError(), call, paths...);
}

} // namespace platform::win32
