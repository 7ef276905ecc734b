#include "platform/win32/identity.h"

#include "platform/win32/held_folders.h"

#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <unordered_map>
#include <utility>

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

/// The identity of a file (no folder) by its number, size and time of last
/// change.
std::string file_identity(const std::string &number, std::uint64_t size, std::uint64_t written) {
  return "f" + number + "-" + std::to_string(size) + "-" + std::to_string(written);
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
  return file_identity(number, static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                       static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart));
}

/// Whether `name` is written in ASCII alone, whose letters are all that
/// the file system folds in it.
bool plain_ascii(const Path &name) {
  const std::wstring &text = name.native();
  return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x80; });
}

/// How many entries of a folder its listing reads for each name asked,
/// before the names not yet found are left to opens: a large folder is not
/// read whole for a few of its files.
constexpr std::size_t LISTED_PER_NAME = 64;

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

namespace {

/// The names asked of one folder's listing, and what the listing has told
/// of each so far.
class AskedNames {
public:
  explicit AskedNames(const std::vector<Path> &names)
      : names_(names), listed_(names.size()), found_(names.size()), exact_(names.size()) {
    for (std::size_t index = 0; index < names.size(); ++index) {
      const std::wstring &name = names[index].native();
      // Windows drops the dots and blanks that end a name.
      if (!name.empty() && name.back() != L'.' && name.back() != L' ' &&
          plain_ascii(names[index]) && !name_refusal(names[index]))
        asked_.emplace(lower_case(names[index]), index);
    }
    exact_left_ = asked_.size();
  }

  /// Whether a name is still to be found as written.
  bool wanted() const { return exact_left_ > 0; }

  /// Takes what `entry` of the listing tells of the names asked.
  void take(const FILE_ID_BOTH_DIR_INFO &entry) {
    const Path name(std::wstring(entry.FileName, entry.FileNameLength / sizeof(WCHAR)));
    // Another name folds to an ASCII one by the rules of lower case
    // alone, never by the file system's (the Kelvin sign is no "k").
    if (!plain_ascii(name))
      return;
    const auto [first, last] = asked_.equal_range(lower_case(name));
    for (auto at = first; at != last; ++at)
      take(entry, at->second, names_[at->second].native() == name.native());
  }

  /// What the listing told, the names that it lacks told missing where it
  /// was read `whole`.
  std::vector<ListedIdentity> told(bool whole) {
    if (whole)
      for (const auto &[key, index] : asked_)
        if (found_[index] == 0)
          listed_[index].told = true;
    return std::move(listed_);
  }

private:
  // An entry of exactly the asked name counts over one in another case, as
  // an open would take it where a case-sensitive folder under Wine holds
  // two names that differ in case alone.
  void take(const FILE_ID_BOTH_DIR_INFO &entry, std::size_t index, bool same) {
    if (exact_[index] != 0 || (found_[index] != 0 && !same))
      return;
    found_[index] = 1;
    exact_[index] = same ? 1 : 0;
    exact_left_ -= same ? 1 : 0;
    // A folder's identity is its own, and a link's is an open's to tell
    // without following it.
    listed_[index] = {};
    if ((entry.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
      listed_[index] = {
          true, file_identity(std::to_string(static_cast<std::uint64_t>(entry.FileId.QuadPart)),
                              static_cast<std::uint64_t>(entry.EndOfFile.QuadPart),
                              static_cast<std::uint64_t>(entry.LastWriteTime.QuadPart))};
  }

  const std::vector<Path> &names_;
  std::vector<ListedIdentity> listed_;
  /// Each asked name by its lower case.
  std::unordered_multimap<std::wstring, std::size_t> asked_;
  std::vector<char> found_, exact_;
  std::size_t exact_left_ = 0;
};

} // namespace

std::vector<ListedIdentity> listed_identities(HANDLE folder, const std::vector<Path> &names) {
  AskedNames asked(names);
  std::size_t unread = names.size() * LISTED_PER_NAME;
  // Sized for the entries to be read, short names and all.
  std::vector<ULONGLONG> buffer(std::min<std::size_t>(unread * 128, std::size_t{64} * 1024) /
                                sizeof(ULONGLONG));
  const std::size_t buffer_size = buffer.size() * sizeof(ULONGLONG);
  const auto buffer_bytes = static_cast<DWORD>(buffer_size);
  bool whole = false;
  for (auto kind = FileIdBothDirectoryRestartInfo; asked.wanted() && unread > 0;
       kind = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(folder, kind, buffer.data(), buffer_bytes)) {
      whole = GetLastError() == ERROR_NO_MORE_FILES;
      break;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(buffer.data());
    for (DWORD offset = 0;;) {
      unread -= unread > 0 ? 1 : 0;
      const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(bytes + offset);
      asked.take(*entry);
      if (entry->NextEntryOffset == 0)
        break;
      offset += entry->NextEntryOffset;
    }
  }
  // Read whole, the folder surely lacks a plain name that it did not show.
  return asked.told(whole);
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
