#include "platform/files.h"
#include "platform/output.h"
#include "platform/win32/file_contents.h"
#include "platform/win32/held_folders.h"
#include "platform/win32/identity.h"
#include "platform/win32/removal.h"
#include "platform/win32/retry.h"
#include "platform/win32/win32_support.h"

#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::win32 {

/// The installation folder on Windows: every operation that acts on an
/// entry, and every look at one, goes through `HeldFolders::through`,
/// which holds the folders on its way so that none can move meanwhile, and
/// then reaches the entry by its name in the held folder that holds it.
class RealBaseFolder final : public BaseFolder {
public:
  explicit RealBaseFolder(Path path) : path_(path), held_(std::move(path)) {}

  EntryKind kind_of(const Path &relative) const override;
  Path stored_name(const Path &relative) const override;
  std::optional<std::string> identity_of(const Path &relative) const override;
  std::vector<std::optional<std::string>>
  identities_in(const Path &relative, const std::vector<Path> &names) const override;
  bool keeps_file_numbers() const override;
  bool folds_case() const override;
  std::optional<std::string> fingerprint_of(const Path &relative) const override;
  std::optional<std::vector<Path::string_type>> names_in(const Path &relative,
                                                         std::size_t max_names) const override;
  Result<std::string> read_file(const Path &relative, std::size_t max_size) const override;
  Failure create_directory(const Path &relative) override;
  Failure move_replace(const Path &from, const Path &to) override;
  Failure move_no_replace(const Path &from, const Path &to) override;
  Failure remove_entry(const Path &relative) override;
  Failure remove_empty_directory(const Path &relative) override;
  Failure remove_tree(const Path &relative) override;
  Result<AppendFile> open_for_appending(const Path &relative) override;
  Failure create_file(const Path &relative, std::string_view contents, Contents reach) override;
  Failure flush_folder(const Path &relative) override;
  Failure sync() override;
  void let_go_of_folders() noexcept override { held_.let_go(); }
  HoldWaits &hold_waits() override { return hold_waits_; }

private:
  /// Moves `from` to `to`, replacing what is at `to` only when `replace`.
  Failure move(const Path &from, const Path &to, bool replace);

  /// Looks at the entry `relative` once the folders on its way are held:
  /// `in_folder(folder, name, path)` with the held folder that holds it and
  /// its name there, or `by_path(path)` with its whole path for a name that
  /// Windows reads otherwise than as written. Nothing held is let go.
  template <typename InFolder, typename ByPath>
  auto look_at(const Path &relative, InFolder in_folder, ByPath by_path) const;

  /// Whether identities of files on the folder's volume take the 128-bit
  /// number; asked of the volume once.
  bool wide_numbers() const;

  Path path_;
  // What the queries keep for the operations after them: the folders held,
  // the waits for holds that they share with the changes, and what was read
  // of the volume.
  mutable HeldFolders held_;
  mutable HoldWaits hold_waits_;
  mutable std::optional<bool> wide_numbers_; ///< once known
};

namespace {

/// Creates the folder at `path`.
Failure create_directory_at(const Path &path) {
  if (!CreateDirectoryW(path.c_str(), nullptr))
    return last_error("CreateDirectoryW", path);
  return std::nullopt;
}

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

/// The kind of an entry with the attributes `attributes`.
EntryKind kind_from_attributes(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return EntryKind::link;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return EntryKind::directory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
    return EntryKind::other;
  return EntryKind::file;
}

/// The kind of entry that a look failing with `code` finds: nothing, where
/// nothing can be by that name.
EntryKind kind_from_error(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
      code == ERROR_FILENAME_EXCED_RANGE || code == ERROR_DIRECTORY)
    return EntryKind::missing;
  return EntryKind::other;
}

/// The kind of the entry at `path`, its last step not followed.
EntryKind kind_at(const Path &path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES)
    return kind_from_error(GetLastError());
  return kind_from_attributes(attributes);
}

/// Whether the system tells the attributes of a name in a folder given by
/// its handle, as Windows does. Wine (8.0) looks such a name up in the
/// current folder instead, which may hold another file by that name.
bool tells_attributes_in_folders() {
  static const bool tells =
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
  return tells;
}

/// Renames the entry `from` in the open folder `from_folder` to `to` in the
/// open folder `to_folder`, one name each, taken as written: nothing on the
/// way is looked up again, and a link at `from` is moved as itself.
/// Replaces what is at `to` only when `replace`. Returns the Win32 error, 0
/// once moved, with the call that failed in `call`.
DWORD rename_in_folders(HANDLE from_folder, const Path &from, HANDLE to_folder, const Path &to,
                        bool replace, const char *&call) {
  const std::wstring &to_name = to.native();
  ScopedHandle file;
  call = "NtCreateFile";
  if (const DWORD error = open_in_folder(from_folder, from, DELETE, file); error != 0)
    return error;
  // Sizes in bytes, counted in size_t before they are given as a ULONG.
  const std::size_t name_bytes = to_name.size() * sizeof(WCHAR);
  std::vector<ULONGLONG> buffer(
      (offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes) / sizeof(ULONGLONG) + 1);
  const std::size_t buffer_bytes = buffer.size() * sizeof(ULONGLONG);
  auto *rename = reinterpret_cast<FILE_RENAME_INFORMATION *>(buffer.data());
  rename->ReplaceIfExists = replace ? TRUE : FALSE;
  rename->RootDirectory = to_folder;
  rename->FileNameLength = static_cast<ULONG>(name_bytes);
  std::copy(to_name.begin(), to_name.end(), rename->FileName);
  IO_STATUS_BLOCK status;
  const NTSTATUS result = NtSetInformationFile(
      file.get(), &status, rename, static_cast<ULONG>(buffer_bytes), FileRenameInformation);
  call = "NtSetInformationFile";
  return result < 0 ? RtlNtStatusToDosError(result) : 0;
}

} // namespace

template <typename InFolder, typename ByPath>
auto RealBaseFolder::look_at(const Path &relative, InFolder in_folder, ByPath by_path) const {
  return held_.through(
      hold_waits_, Ends::stay,
      [&](const Path &path) {
        const HANDLE folder = held_.folder_of(relative);
        const auto name = plain_name(relative.filename());
        return folder != nullptr && name ? in_folder(folder, *name, path) : by_path(path);
      },
      relative);
}

Failure RealBaseFolder::move(const Path &from, const Path &to, bool replace) {
  return held_.through(
      hold_waits_, Ends::go,
      [&](const Path &source, const Path &target) {
        // Each name in the folder that holds it, as held: the way to it is
        // not walked again.
        const HANDLE from_folder = held_.folder_of(from);
        const HANDLE to_folder = held_.folder_of(to);
        const auto from_name = plain_name(from.filename()), to_name = plain_name(to.filename());
        const char *call = "MoveFileExW";
        const DWORD code = retry(
            hold_waits_,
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

std::optional<std::vector<Path::string_type>> RealBaseFolder::names_in(const Path &,
                                                                       std::size_t) const {
  // Every entry is looked up on its own here.
  return std::nullopt;
}

bool RealBaseFolder::wide_numbers() const {
  if (!wide_numbers_)
    wide_numbers_ = wide_numbers_at(path_);
  return *wide_numbers_;
}

std::optional<std::string> RealBaseFolder::identity_of(const Path &relative) const {
  // A look only, as `kind_of`; the link at its end is not followed.
  return look_at(
      relative,
      [&](HANDLE folder, const Path &name, const Path &) {
        return identity_in(folder, name, wide_numbers());
      },
      [&](const Path &path) { return win32::identity_of(path, wide_numbers()); });
}

std::vector<std::optional<std::string>>
RealBaseFolder::identities_in(const Path &relative, const std::vector<Path> &names) const {
  // One name is told as cheaply by an open, and a 128-bit number only by one.
  if (names.size() < 2 || wide_numbers())
    return BaseFolder::identities_in(relative, names);
  // The way to the first name holds the folder, whose listing tells them.
  const Path first = joined(relative, names.front());
  std::vector<ListedIdentity> listed = held_.through(
      hold_waits_, Ends::stay,
      [&](const Path &) {
        const HANDLE folder = held_.folder_of(first);
        return folder != nullptr ? listed_identities(folder, names) : std::vector<ListedIdentity>();
      },
      first);
  std::vector<std::optional<std::string>> identities;
  identities.reserve(names.size());
  for (std::size_t index = 0; index < names.size(); ++index)
    identities.push_back(index < listed.size() && listed[index].told
                             ? std::move(listed[index].identity)
                             : identity_of(joined(relative, names[index])));
  return identities;
}

Path RealBaseFolder::stored_name(const Path &relative) const {
  // A look only, as `kind_of`. The names of a folder are read once for all
  // its entries, since under Wine a search for one name reads the whole
  // folder too.
  const std::optional<Path> stored = look_at(
      relative,
      [&](HANDLE, const Path &name, const Path &) { return held_.stored_name(relative, name); },
      [&](const Path &path) -> std::optional<Path> {
        WIN32_FIND_DATAW data;
        const win32::FindHandle find(FindFirstFileExW(path.c_str(), FindExInfoBasic, &data,
                                                      FindExSearchNameMatch, nullptr, 0));
        if (!find.valid())
          return std::nullopt;
        return Path(data.cFileName);
      });
  // Only the same name in another letter case: never a short name's long one.
  if (!stored || lower_case(*stored) != lower_case(relative.filename()))
    return relative;
  return joined(relative.parent_path(), *stored);
}

EntryKind RealBaseFolder::kind_of(const Path &relative) const {
  // A look only: each operation holds the folders of its own way too, so
  // a link that appears at the entry after this look still fails it.
  Result<EntryKind> kind = look_at(
      relative,
      [&](HANDLE folder, const Path &name, const Path &path) -> Result<EntryKind> {
        // Where the system cannot, asked by the whole path, through the
        // same held folders.
        if (!tells_attributes_in_folders())
          return kind_at(path);
        DWORD attributes = 0;
        if (const DWORD code = attributes_in(folder, name, attributes); code != 0)
          return kind_from_error(code);
        return kind_from_attributes(attributes);
      },
      [](const Path &path) -> Result<EntryKind> { return kind_at(path); });
  if (kind)
    return *kind;
  // A folder of the way that is missing, no folder, or no name to take.
  switch (kind.failure().kind) {
  case ErrorKind::not_found:
  case ErrorKind::not_a_directory:
  case ErrorKind::name_too_long:
  case ErrorKind::invalid_input:
    return EntryKind::missing;
  case ErrorKind::is_a_link:
    return EntryKind::link;
  default:
    return EntryKind::other;
  }
}

Failure RealBaseFolder::create_directory(const Path &relative) {
  return held_.through(hold_waits_, Ends::stay, create_directory_at, relative);
}

Failure RealBaseFolder::move_replace(const Path &from, const Path &to) {
  return move(from, to, true);
}

Failure RealBaseFolder::move_no_replace(const Path &from, const Path &to) {
  // Without replacing, the move fails on anything at `to`.
  return move(from, to, false);
}

Failure RealBaseFolder::remove_entry(const Path &relative) {
  return held_.through(
      hold_waits_, Ends::go,
      [&](const Path &path) { return win32::remove_entry(path, hold_waits_); }, relative);
}

Failure RealBaseFolder::remove_empty_directory(const Path &relative) {
  return held_.through(
      hold_waits_, Ends::go,
      [&](const Path &path) { return win32::remove_empty_directory(path, hold_waits_); }, relative);
}

Failure RealBaseFolder::remove_tree(const Path &relative) {
  bool reached = false;
  Failure failure = held_.through(
      hold_waits_, Ends::go,
      [&](const Path &path) {
        reached = true;
        return win32::remove_tree(path, hold_waits_);
      },
      relative);
  // A folder of the way missing: nothing is there. Once reached, the tree
  // tells itself whether it is there; an entry in it that cannot be found
  // is a failure, not nothing.
  if (failure && !reached && failure->kind == ErrorKind::not_found)
    return std::nullopt;
  return failure;
}

Result<std::string> RealBaseFolder::read_file(const Path &relative, std::size_t max_size) const {
  return held_.through(
      hold_waits_, Ends::stay,
      [&](const Path &path) { return read_regular_file(path, max_size, hold_waits_); }, relative);
}

Failure RealBaseFolder::create_file(const Path &relative, std::string_view contents,
                                    Contents reach) {
  return held_.through(
      hold_waits_, Ends::stay,
      [&](const Path &path) { return write_new_file(path, contents, reach); }, relative);
}

Result<AppendFile> RealBaseFolder::open_for_appending(const Path &relative) {
  return held_.through(
      hold_waits_, Ends::stay,
      [&](const Path &path) -> Result<AppendFile> {
        // No SECURITY_ATTRIBUTES: the handle is not inheritable. Others may
        // read, write and rename the file while it is open. A link or
        // junction is opened as itself, and refused: no file elsewhere is
        // written through it. Only a file on disk is written to.
        ScopedHandle file(CreateFileW(
            path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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

Failure RealBaseFolder::flush_folder(const Path &) {
  // NTFS logs renames in the order they are made, so none reaches the disk
  // before one made earlier; a folder has nothing else to flush.
  return std::nullopt;
}

Failure RealBaseFolder::sync() {
  // Flushing a whole volume takes administrator rights on Windows; NTFS
  // journals its renames in order, which is what the caller relies on.
  return std::nullopt;
}

// Windows opens a file by its name in any letter case, on every volume.
bool RealBaseFolder::folds_case() const { return true; }

bool RealBaseFolder::keeps_file_numbers() const {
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

std::optional<std::string> RealBaseFolder::fingerprint_of(const Path &relative) const {
  return held_.through(hold_waits_, Ends::stay, fingerprint_of_file, relative);
}

} // namespace platform::win32

namespace platform {

std::shared_ptr<BaseFolder> real_base_folder(Path path) {
  return std::make_shared<win32::RealBaseFolder>(std::move(path));
}

} // namespace platform
