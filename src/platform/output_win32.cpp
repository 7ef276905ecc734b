#include "platform/output.h"

#include "platform/win32_support.h"

#include <algorithm>
#include <utility>

namespace platform {

const std::string_view line_ending = "\r\n";

namespace {

using win32::to_handle;

// Writes every byte, in pieces a DWORD can count; false on failure, with the
// reason in GetLastError().
bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), size, &written, nullptr))
      return false;
    if (written == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

} // namespace

std::uint64_t AppendFile::size() const {
  LARGE_INTEGER size;
  if (!handle_ || !GetFileSizeEx(to_handle(handle_.get()), &size) || size.QuadPart < 0)
    return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

Failure AppendFile::write(std::string_view bytes) {
  if (!handle_)
    return win32::error_from_code(ERROR_INVALID_HANDLE, "WriteFile", path_);
  if (!write_all(to_handle(handle_.get()), bytes))
    return win32::last_error("WriteFile", path_);
  return std::nullopt;
}

void write_stderr(std::string_view bytes) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    return;
  // Asked once for each handle that the stream has had: under Wine each
  // question is a call to another process.
  static HANDLE asked = nullptr;
  static bool console = false;
  if (handle != asked) {
    DWORD mode = 0;
    console = GetConsoleMode(handle, &mode) != FALSE;
    asked = handle;
  }
  if (!console) {
    // A file or a pipe gets the bytes of the log file.
    write_all(handle, bytes);
    return;
  }
  // A console shows ANSI bytes in its own code page, which is seldom the
  // ANSI one: it gets the characters instead.
  const std::wstring wide = win32::wide_from_ansi(bytes);
  std::wstring_view text = wide;
  while (!text.empty()) {
    // Old consoles take a limited amount at a time; a surrogate pair stays whole.
    std::size_t size = std::min<std::size_t>(text.size(), 8192);
    if (size < text.size() && text[size - 1] >= 0xd800 && text[size - 1] <= 0xdbff)
      --size;
    DWORD written = 0;
    if (!WriteConsoleW(handle, text.data(), static_cast<DWORD>(size), &written, nullptr) ||
        written == 0)
      return;
    text.remove_prefix(written);
  }
}

Character decode_character(std::string_view text) {
  static const UINT code_page = GetACP();
  static const UINT max_char_size = [] {
    CPINFO info{};
    return GetCPInfo(CP_ACP, &info) ? info.MaxCharSize : 1u;
  }();
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  if (code_page == CP_UTF8) {
    length = lead >= 0xc2 && lead <= 0xdf   ? 2
             : lead >= 0xe0 && lead <= 0xef ? 3
             : lead >= 0xf0 && lead <= 0xf4 ? 4
                                            : 0;
  } else if (max_char_size == 2 && IsDBCSLeadByteEx(CP_ACP, lead)) {
    length = 2;
  }
  if (length == 0 || text.size() < length)
    return {};
  wchar_t wide[2];
  const int count = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                                        static_cast<int>(length), wide, 2);
  if (count == 1 && (wide[0] < 0xd800 || wide[0] > 0xdfff))
    return {length, static_cast<char32_t>(wide[0])};
  if (count == 2 && wide[0] >= 0xd800 && wide[0] <= 0xdbff && wide[1] >= 0xdc00 &&
      wide[1] <= 0xdfff)
    return {length, 0x10000 + ((static_cast<char32_t>(wide[0]) - 0xd800) << 10) +
                        (static_cast<char32_t>(wide[1]) - 0xdc00)};
  return {};
}

} // namespace platform
