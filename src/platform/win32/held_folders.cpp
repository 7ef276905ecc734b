#include "platform/win32/held_folders.h"

#include "platform/win32/retry.h"

#include <winternl.h>

#include <utility>
#include <vector>

// ntdll has them, but winternl.h does not declare them.
extern "C" NTSTATUS NTAPI NtQueryAttributesFile(POBJECT_ATTRIBUTES attributes,
                                                PFILE_BASIC_INFORMATION information);
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc,
                                               PVOID context, PIO_STATUS_BLOCK status,
                                               PVOID information, ULONG length,
                                               FILE_INFORMATION_CLASS kind, BOOLEAN single,
                                               PUNICODE_STRING name, BOOLEAN restart);

namespace platform::win32 {

Failure hold_folder(const Path &path, ScopedHandle &held, HoldWaits &waits) {
  // Refused while another program has the folder open without sharing it,
  // or is renaming it: waited for, as a refused move is.
  ScopedHandle folder;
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
    return SystemError{ErrorKind::is_a_link,
                       win32::quoted(path) + " is a link or junction, and none is followed"};
  if ((information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return win32::error_from_code(ERROR_PATH_NOT_FOUND, "CreateFileW", path);
  held = std::move(folder);
  return std::nullopt;
}

namespace {

/// Whether the system's own calls can take `name`: they count its bytes
/// in 16 bits.
bool fits_counted(const Path &name) { return name.native().size() <= 0xFFFE / sizeof(WCHAR); }

/// `text` as the system's own calls take a name: it points into `text`,
/// which must fit (`fits_counted`).
UNICODE_STRING counted(const std::wstring &text) {
  const auto bytes = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(text.c_str())};
}

/// The name `name` in the open folder `folder`, as the system's own calls
/// take it, in any letter case.
class NameInFolder {
public:
  NameInFolder(HANDLE folder, const Path &name) : text_(counted(name.native())) {
    InitializeObjectAttributes(&attributes_, &text_, OBJ_CASE_INSENSITIVE, folder, nullptr);
  }
  NameInFolder(const NameInFolder &) = delete;
  NameInFolder &operator=(const NameInFolder &) = delete;
  OBJECT_ATTRIBUTES *get() { return &attributes_; }

private:
  UNICODE_STRING text_;
  OBJECT_ATTRIBUTES attributes_;
};

} // namespace

DWORD open_in_folder(HANDLE folder, const Path &name, ACCESS_MASK access, ScopedHandle &opened) {
  if (!fits_counted(name))
    return ERROR_FILENAME_EXCED_RANGE;
  NameInFolder entry(folder, name);
  IO_STATUS_BLOCK status;
  HANDLE file = nullptr;
  const NTSTATUS result = NtCreateFile(
      &file, access | SYNCHRONIZE, entry.get(), &status, nullptr, 0,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
      FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
      0);
  if (result < 0)
    return RtlNtStatusToDosError(result);
  opened.reset(file);
  return 0;
}

DWORD attributes_in(HANDLE folder, const Path &name, DWORD &attributes) {
  if (!fits_counted(name))
    return ERROR_FILENAME_EXCED_RANGE;
  NameInFolder entry(folder, name);
  FILE_BASIC_INFORMATION information;
  const NTSTATUS result = NtQueryAttributesFile(entry.get(), &information);
  if (result < 0)
    return RtlNtStatusToDosError(result);
  attributes = information.FileAttributes;
  return 0;
}

namespace {

/// How many folders below the installation folder stay held between
/// operations; past that, those held longest unused are let go. Room for
/// the folders of a large update in the installation and in its package
/// together (a tree of 30,000 files has some 2,000 folders, and its package
/// as many), so that the looks of its plan and then its moves hold each
/// once, whatever the order of its list: the moves take the folders in the
/// plan's order, so a cache too small for them all lets each go before its
/// moves need it again. A held folder is one handle.
constexpr std::size_t MAX_HELD_FOLDERS = 8192;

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

/// FileNamesInformation, which winternl.h does not name.
constexpr auto FILE_NAMES_INFORMATION_CLASS = static_cast<FILE_INFORMATION_CLASS>(12);

/// The most names of one folder that are kept to tell stored names.
constexpr std::size_t MAX_LISTED_NAMES = 4096;

/// The names in the open folder `folder`, by their lower case; nothing when
/// they cannot be read, or are more than MAX_LISTED_NAMES.
std::optional<std::unordered_map<std::wstring, std::wstring>> names_of(HANDLE folder) {
  std::unordered_map<std::wstring, std::wstring> names;
  std::vector<ULONGLONG> buffer(std::size_t{64} * 1024 / sizeof(ULONGLONG));
  // Counted in size_t before it is given as a ULONG.
  const std::size_t buffer_bytes = buffer.size() * sizeof(ULONGLONG);
  for (BOOLEAN restart = TRUE;; restart = FALSE) {
    IO_STATUS_BLOCK status;
    const NTSTATUS result = NtQueryDirectoryFile(
        folder, nullptr, nullptr, nullptr, &status, buffer.data(), static_cast<ULONG>(buffer_bytes),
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

/// The name `name` as the open folder `folder` stores it, searched for on
/// its own: in a new handle of the folder, since a folder's handle takes
/// only the first name that it is asked for. Nothing when it is not there.
std::optional<Path> searched_name(HANDLE folder, const Path &name) {
  ScopedHandle search;
  if (!fits_counted(name) || open_in_folder(folder, Path(), FILE_LIST_DIRECTORY, search) != 0)
    return std::nullopt;
  const std::wstring &text = name.native();
  UNICODE_STRING pattern = counted(text);
  std::vector<ULONGLONG> buffer(
      (sizeof(FILE_NAMES_INFORMATION) + (text.size() + MAX_PATH) * sizeof(WCHAR)) /
          sizeof(ULONGLONG) +
      1);
  const std::size_t buffer_bytes = buffer.size() * sizeof(ULONGLONG);
  IO_STATUS_BLOCK status;
  if (NtQueryDirectoryFile(search.get(), nullptr, nullptr, nullptr, &status, buffer.data(),
                           static_cast<ULONG>(buffer_bytes), FILE_NAMES_INFORMATION_CLASS, TRUE,
                           &pattern, TRUE) < 0)
    return std::nullopt;
  const auto *entry = reinterpret_cast<const FILE_NAMES_INFORMATION *>(buffer.data());
  return Path(std::wstring(entry->FileName, entry->FileNameLength / sizeof(WCHAR)));
}

} // namespace

void HeldFolders::start_operation() {
  if (!base_handle_.valid())
    base_handle_.reset(CreateFileW(base_.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  ++operation_;
}

Failure HeldFolders::hold_way(const Path &relative, HoldWaits &waits) {
  std::wstring key, parent;
  Path folder = base_;
  for (const Path &step : relative.parent_path()) {
    if (step.empty() || step == L".")
      continue;
    if (step == L".." || step.has_root_name() || step.has_root_directory())
      return SystemError{ErrorKind::invalid_input,
                         win32::quoted(base_ / relative) + " leads out of the installation"};
    append_step(folder, step);
    parent = key;
    if (!key.empty())
      key += L'\\';
    key += step.native();
    if (auto found = held_.find(key); found != held_.end()) {
      found->second.used = operation_;
      continue;
    }
    make_room();
    Held held{ScopedHandle(), parent, way_key(Path(key), true), 0, operation_};
    if (auto failure = hold_folder(folder, held.handle, waits))
      return failure;
    held_compared_.insert(held.compared);
    held_.emplace(key, std::move(held));
    if (!parent.empty())
      ++held_.at(parent).children;
  }
  return std::nullopt;
}

void HeldFolders::let_go_below(const Path &relative) {
  const std::wstring gone = way_key(relative, true);
  if (gone.empty() || held_.empty())
    return;
  // Every folder above a held one is held too, so nothing is held below a
  // folder that is not held itself: the common case of a file, told
  // without going over every folder held.
  if (held_compared_.count(gone) != 0)
    let_go_held_below(gone);
  if (listing_ && (listing_->compared + L'\\').compare(0, gone.size() + 1, gone + L'\\') == 0)
    listing_.reset();
}

void HeldFolders::let_go_held_below(const std::wstring &gone) {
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
    held = erase(held);
  }
}

std::unordered_map<std::wstring, HeldFolders::Held>::iterator
HeldFolders::erase(std::unordered_map<std::wstring, Held>::iterator held) {
  held_compared_.erase(held_compared_.find(held->second.compared));
  return held_.erase(held);
}

void HeldFolders::let_go() noexcept {
  held_.clear();
  held_compared_.clear();
  listing_.reset();
}

std::optional<Path> HeldFolders::stored_name(const Path &relative, const Path &name) {
  const HANDLE held = folder_of(relative);
  if (held == nullptr)
    return std::nullopt;
  const std::wstring folder = way_key(relative.parent_path(), false);
  if (!listing_ || listing_->folder != folder)
    listing_ = Listing{folder, way_key(relative.parent_path(), true), names_of(held)};
  if (listing_->names) {
    const auto found = listing_->names->find(lower_case(name));
    if (found != listing_->names->end())
      return Path(found->second);
  }
  return searched_name(held, name);
}

HANDLE HeldFolders::folder_of(const Path &relative) const {
  if (!base_handle_.valid())
    return nullptr;
  const std::wstring key = way_key(relative.parent_path(), false);
  if (key.empty())
    return base_handle_.get();
  const auto found = held_.find(key);
  return found == held_.end() ? nullptr : found->second.handle.get();
}

void HeldFolders::make_room() {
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
    erase(oldest);
  }
}

} // namespace platform::win32
