#include "platform/win32/identity.h"

#include "platform/win32/held_folders.h"

#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace platform::win32 {

namespace {

using Handle = win32::ScopedHandle;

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

/// The identity of the entry open as `file`.
std::optional<std::string> identity_of_open(const Handle &file, bool wide_numbers) {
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

} // namespace

std::optional<std::string> identity_of(const Path &path, bool wide_numbers) {
  // Attributes alone: no sharing mode of another opener refuses this.
  const Handle file(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return identity_of_open(file, wide_numbers);
}

std::optional<std::string> identity_in(HANDLE folder, const Path &name, bool wide_numbers) {
  Handle file;
  if (open_in_folder(folder, name, FILE_READ_ATTRIBUTES, file) != 0)
    return std::nullopt;
  return identity_of_open(file, wide_numbers);
}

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

std::optional<DWORD> volume_serial(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(file, &information))
    return std::nullopt;
  return information.dwVolumeSerialNumber;
}

bool wide_numbers_at(const Path &path) {
  const auto kind = volume_kind(path);
  return !kind || *kind == L"refs";
}

} // namespace platform::win32

namespace platform {

std::optional<std::string> running_image_identity() {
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
  const Path image(name);
  return win32::identity_of(image, win32::wide_numbers_at(image));
}

} // namespace platform
