#pragma once

// The Windows room of the platform layer: each system service's Windows part
// (wide-character calls throughout). What it holds, a source per concern:
//   win32_support.h     what the sources here share: the owning handle
//                       types, text conversion and error reporting;
//   clock.cpp, handle.cpp, memory.cpp, output.cpp, process.cpp,
//   process_setup.cpp, stop_request.cpp, lock.cpp
//                       the services of their shared headers in src/platform/;
// the file layer (`BaseFolder`, declared by files.h):
//   names.cpp           the rules of file names;
//   paths.cpp           paths as text, and the working folder;
//   retry.*             calls refused for a moment tried again, and the
//                       Restart Manager's report of who holds a file;
//   held_folders.*      the folders on an entry's way, held open;
//   removal.*           files, folders and trees removed;
//   file_contents.*     a file's contents read and written;
//   identity.*          a file's identity and its volume's kind;
//   real_base_folder.cpp  the folder's operations, made of the above;
// and the program's own parts, linked into the updater alone:
//   updater.rc, updater.manifest  the version resource, and the manifest
//                       (no elevation, long paths);
//   terminate_handler.cpp  what becomes of an exception that nothing catches.
// Included by the sources of this folder (and its unit test) only.

#include <windows.h>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace platform::win32 {

/// A handle kept in an integer, as the platform headers keep it.
inline HANDLE to_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

/// A HANDLE of the kernel, closed with CloseHandle.
struct Win32HandleTraits {
  using type = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static bool is_valid(HANDLE handle) {
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
  }
  static void close(HANDLE handle) { CloseHandle(handle); }
};
using ScopedHandle = platform::ScopedHandle<Win32HandleTraits>;

/// A search of a folder's names, closed with FindClose.
struct FindHandleTraits {
  using type = HANDLE;
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
  static bool is_valid(HANDLE handle) { return handle != INVALID_HANDLE_VALUE; }
  static void close(HANDLE handle) { FindClose(handle); }
};
using FindHandle = platform::ScopedHandle<FindHandleTraits>;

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

/// Fills the inserts of a system message that was fetched with
/// FORMAT_MESSAGE_IGNORE_INSERTS: "%1", "%2" ... (with or without a "!...!"
/// format) take `inserts` in order, and those without one are removed with
/// the blank before them; FormatMessage's own escapes become what they stand
/// for ("%n" a blank, "%%" a "%"), and "%0" ends the message.
// One pass over the text, each escape handled where it stands: clearer whole
// than split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
inline std::wstring fill_inserts(std::wstring_view text,
                                 std::initializer_list<std::wstring_view> inserts = {}) {
  std::wstring filled;
  filled.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const wchar_t c = text[at];
    if (c != L'%' || at + 1 == text.size()) {
      filled += c;
      continue;
    }
    const wchar_t next = text[++at];
    if (next >= L'1' && next <= L'9') {
      std::size_t number = next - L'0';
      if (at + 1 < text.size() && text[at + 1] >= L'0' && text[at + 1] <= L'9')
        number = number * 10 + (text[++at] - L'0');
      if (at + 1 < text.size() && text[at + 1] == L'!') {
        const std::size_t end = text.find(L'!', at + 2);
        at = end == std::wstring_view::npos ? text.size() - 1 : end;
      }
      if (number <= inserts.size()) {
        filled += inserts.begin()[number - 1];
      } else if (!filled.empty() && filled.back() == L' ') {
        filled.pop_back();
      } else {
        // At the start of the message or of a phrase: the blank after goes.
        while (at + 1 < text.size() && text[at + 1] == L' ')
          ++at;
      }
    } else if (next == L'0') {
      break;
    } else if (next == L'n' || next == L't') {
      filled += L' ';
    } else if (next != L'r') {
      filled += next; // "%%", "%.", "%!" and the like stand for the character
    }
  }
  return filled;
}

/// The system's description of an error code on one line, its inserts filled
/// with `inserts` (the call's paths) or removed.
inline std::string system_message(DWORD code,
                                  std::initializer_list<std::wstring_view> inserts = {}) {
  wchar_t *buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer != nullptr)
    text = fill_inserts(std::wstring_view(buffer, length), inserts);
  if (buffer != nullptr)
    LocalFree(buffer);
  // A message of several lines is one line in the log.
  for (wchar_t &c : text)
    if (c == L'\r' || c == L'\n')
      c = L' ';
  while (!text.empty() && text.back() == L' ')
    text.pop_back();
  if (text.empty())
    return "error " + std::to_string(code);
  return ansi_from_wide(text);
}

inline ErrorKind kind_from_code(DWORD code) {
  switch (code) {
  case ERROR_ACCESS_DENIED:
  case ERROR_PRIVILEGE_NOT_HELD:
    return ErrorKind::access_denied;
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_BAD_NETPATH:
    return ErrorKind::not_found;
  case ERROR_DIRECTORY:
    return ErrorKind::not_a_directory;
  case ERROR_ALREADY_EXISTS:
  case ERROR_FILE_EXISTS:
    return ErrorKind::already_exists;
  case ERROR_DIR_NOT_EMPTY:
    return ErrorKind::not_empty;
  case ERROR_WRITE_PROTECT:
    return ErrorKind::read_only_file_system;
  case ERROR_DISK_FULL:
  case ERROR_HANDLE_DISK_FULL:
  case 1295: // ERROR_DISK_QUOTA_EXCEEDED, which MinGW's headers lack
    return ErrorKind::no_space;
  case ERROR_SHARING_VIOLATION:
    return ErrorKind::sharing_violation;
  case ERROR_LOCK_VIOLATION:
    return ErrorKind::locked;
  case ERROR_BUSY:
  case ERROR_USER_MAPPED_FILE:
    return ErrorKind::busy;
  case ERROR_CANT_RESOLVE_FILENAME: // links that loop
    return ErrorKind::is_a_link;
  case ERROR_FILENAME_EXCED_RANGE:
    return ErrorKind::name_too_long;
  case ERROR_NOT_SAME_DEVICE:
    return ErrorKind::cross_device;
  case ERROR_CRC:
  case ERROR_IO_DEVICE:
  case ERROR_READ_FAULT:
  case ERROR_WRITE_FAULT:
    return ErrorKind::io_error;
  case ERROR_INVALID_NAME:
  case ERROR_BAD_PATHNAME:
  case ERROR_INVALID_PARAMETER:
    return ErrorKind::invalid_input;
  default:
    return ErrorKind::other;
  }
}

/// `"path"` in the ANSI code page, for messages; without the verbatim
/// prefix (`\\?\`) that a path may be used with.
inline std::string quoted(const Path &path) {
  std::wstring_view text = path.native();
  if (text.compare(0, 8, L"\\\\?\\UNC\\") == 0)
    return R"("\\)" + ansi_from_wide(text.substr(8)) + '"';
  if (text.compare(0, 4, L"\\\\?\\") == 0)
    text.remove_prefix(4);
  return '"' + ansi_from_wide(text) + '"';
}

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
  message += system_message(code, {std::wstring_view(paths.native())...});
  return SystemError{kind_from_code(code), std::move(message)};
}

/// The same for the calling thread's last error; call it straight after the
/// failed call.
template <typename... Paths> SystemError last_error(std::string_view call, const Paths &...paths) {
  return error_from_code(GetLastError(), call, paths...);
}

} // namespace platform::win32
