#include "platform/output.h"

#include "platform/win32_error.h"

#include <algorithm>
#include <utility>

namespace platform {

const std::string_view line_ending = "\r\n";

namespace {

HANDLE to_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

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

AppendFile::AppendFile(AppendFile &&other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

AppendFile &AppendFile::operator=(AppendFile &&other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

AppendFile::~AppendFile() { close(); }

Failure AppendFile::open(const Path &path) {
  close();
  path_ = path;
  // No SECURITY_ATTRIBUTES: the handle is not inheritable.
  // A link or junction is opened as itself, and refused: no file elsewhere
  // is written through it. Only a file on disk is written to.
  const HANDLE handle =
      CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return win32::last_error("CreateFileW", path);
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    CloseHandle(handle);
    return SystemError{ErrorKind::invalid_input, win32::quoted(path) + " is not a regular file"};
  }
  handle_ = reinterpret_cast<std::intptr_t>(handle);
  return std::nullopt;
}

Failure AppendFile::write(std::string_view bytes) {
  if (handle_ == -1)
    return win32::error_from_code(ERROR_INVALID_HANDLE, "WriteFile", path_);
  if (!write_all(to_handle(handle_), bytes))
    return win32::last_error("WriteFile", path_);
  return std::nullopt;
}

void AppendFile::close() {
  if (handle_ != -1)
    CloseHandle(to_handle(handle_));
  handle_ = -1;
}

void write_stderr(std::string_view bytes) {
  const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
    return;
  write_all(handle, bytes);
}

} // namespace platform
