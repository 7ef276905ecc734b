#include "platform/files.h"
#include "platform/output.h"
#include "platform/posix/folder_reader.h"
#include "platform/posix/identity.h"
#include "platform/posix/no_follow_walk.h"
#include "platform/posix/posix_util.h"
#include "platform/posix/tree_removal.h"
#include "platform/posix/watched_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace platform::posix {

/// The installation folder on a POSIX system: every operation reaches what
/// it acts on through `Way`, from the folder's own descriptor (opened on
/// first use and kept) and the folders below it that `WatchedFolders` keeps
/// open.
class RealBaseFolder final : public BaseFolder {
public:
  explicit RealBaseFolder(Path path) : path_(std::move(path)) {}

  EntryKind kind_of(const Path &relative) const override;
  Path stored_name(const Path &relative) const override;
  std::optional<std::string> identity_of(const Path &relative) const override;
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
  void let_go_of_folders() noexcept override {
    folders_.reset();
    listing_.reset();
  }
  HoldWaits &hold_waits() override { return hold_waits_; }

private:
  /// The names of one folder by their folded key, as read last (on a volume
  /// that folds letter case), to tell each entry's stored name.
  struct Listing {
    Path::string_type folder;
    std::unordered_map<Path::string_type, Path::string_type> names;
  };

  /// The folder's descriptor, opened on first use; -1 and errno when it
  /// cannot be opened.
  int base_descriptor() const {
    if (!base_)
      base_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return base_.get();
  }

  /// The way to what is in the folder, for one operation.
  Way way() const {
    const int base = base_descriptor();
    const int error = errno;
    if (!folders_)
      folders_ = std::make_unique<WatchedFolders>();
    return Way(path_, base, error, *folders_);
  }

  Path path_;
  // What the queries keep for the operations after them: the folder's
  // descriptor, the folders kept open below it, and what was read of its
  // names and its volume.
  mutable Fd base_;
  mutable std::unique_ptr<WatchedFolders> folders_; ///< made on first use
  mutable std::optional<Listing> listing_;
  mutable std::optional<bool> folds_case_; ///< once known
  HoldWaits hold_waits_;                   ///< nothing holds a file here: never spent
};

namespace {

EntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode))
    return EntryKind::file;
  if (S_ISDIR(mode))
    return EntryKind::directory;
  if (S_ISLNK(mode))
    return EntryKind::link;
  return EntryKind::other;
}

EntryKind kind_of_error(int error) {
  // Nothing can be there by a name longer than the system allows.
  if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG)
    return EntryKind::missing;
  if (error == ELOOP)
    return EntryKind::link;
  return EntryKind::other;
}

} // namespace

// Every operation below reaches what it acts on through `Way`.

EntryKind RealBaseFolder::kind_of(const Path &relative) const {
  return way().to(
      relative,
      [](ReachedEntry entry) {
        struct stat st;
        if (::fstatat(entry.folder, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          return kind_of_error(errno);
        return kind_of_mode(st.st_mode);
      },
      [](const Unreached &way) { return kind_of_error(way.error); });
}

namespace {

/// The most names of one folder that are read to tell stored names or how
/// the volume compares them.
constexpr std::size_t MAX_LISTED_NAMES = 100000;

/// `name` with the case of its ASCII letters turned.
std::string turned_case(const std::string &name) {
  std::string turned = name;
  for (char &c : turned)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return turned;
}

} // namespace

bool RealBaseFolder::folds_case() const {
  if (!folds_case_) {
    // A name of this folder with a letter in it, looked up with its letters'
    // case turned where no name is written so: found, the volume folds case.
    // FUSE drivers (exFAT and FAT through FUSE) show nothing of it in their
    // kind.
    std::optional<bool> found;
    if (const auto names = names_in(Path(), MAX_LISTED_NAMES)) {
      const std::unordered_set<std::string> written(names->begin(), names->end());
      for (const std::string &name : written) {
        const std::string turned = turned_case(name);
        if (turned != name && written.count(turned) == 0) {
          found = exists(Path(turned));
          break;
        }
      }
    }
    const int base = base_descriptor();
    folds_case_ = found ? *found : base >= 0 && kind_folds_case(base);
  }
  return *folds_case_;
}

Path RealBaseFolder::stored_name(const Path &relative) const {
  // Names are compared as they are written on most volumes here.
  if (!folds_case())
    return relative;
  // The folder's names are read once for all its entries, and again when a
  // name is not among them (made since).
  const Path::string_type folder = relative.parent_path().native();
  const Path::string_type key = name_key(relative.filename(), true);
  auto &listing = listing_;
  if (!listing || listing->folder != folder || listing->names.count(key) == 0) {
    listing.reset();
    const auto names = names_in(relative.parent_path(), MAX_LISTED_NAMES);
    if (!names)
      return relative;
    listing = Listing{folder, {}};
    for (const Path::string_type &name : *names)
      listing->names.emplace(name_key(Path(name), true), name);
  }
  if (const auto found = listing->names.find(key); found != listing->names.end())
    return relative.parent_path() / found->second;
  return relative;
}

std::optional<std::string> RealBaseFolder::identity_of(const Path &relative) const {
  using Answer = std::optional<std::string>;
  return way().to(
      relative,
      [](ReachedEntry entry) -> Answer {
        struct stat st;
        if (::fstatat(entry.folder, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          return std::nullopt;
        return identity_of_status(st);
      },
      nothing<Answer>);
}

std::optional<std::vector<Path::string_type>>
RealBaseFolder::names_in(const Path &relative, std::size_t max_names) const {
  using Answer = std::optional<std::vector<Path::string_type>>;
  return way().into(
      relative,
      [&](int folder) -> Answer {
        std::vector<Path::string_type> names;
        FolderReader reader(folder);
        unsigned char type = DT_UNKNOWN;
        while (const char *name = reader.next(type)) {
          names.emplace_back(name);
          if (names.size() > max_names)
            return std::nullopt;
        }
        if (reader.failed())
          return std::nullopt;
        return names;
      },
      nothing<Answer>);
}

Failure RealBaseFolder::create_directory(const Path &relative) {
  return way().to(relative, [&](ReachedEntry entry) -> Failure {
    if (::mkdirat(entry.folder, entry.name, 0777) != 0)
      return error_on("mkdirat", path_ / relative, errno);
    return std::nullopt;
  });
}

namespace {

/// Renames `from` to `to`, both reached through `way` from the base folder
/// at `path`; only while nothing is at `to` unless `replace`.
Failure move_below(const Way &way, const Path &path, const Path &from, const Path &to,
                   bool replace) {
  return way.to(from, [&](ReachedEntry source) {
    return way.to(to, [&](ReachedEntry target) -> Failure {
      const auto rename = [&] {
        return ::renameat(source.folder, source.name, target.folder, target.name) == 0;
      };
      const std::string shown =
          in_quotes((path / from).string()) + ", " + in_quotes((path / to).string());
      if (replace) {
        if (!rename())
          return errno_error("renameat(" + shown + ")");
        return std::nullopt;
      }
      const std::string call = "renameat2(" + shown + ", RENAME_NOREPLACE)";
      if (::renameat2(source.folder, source.name, target.folder, target.name, RENAME_NOREPLACE) ==
          0)
        return std::nullopt;
      if (errno != EINVAL && errno != ENOSYS)
        return errno_error(call);
      // A file system that does not know the flag: look, then move. A file
      // can still appear between the two; only here.
      struct stat st;
      if (::fstatat(target.folder, target.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return errno_error(call, EEXIST);
      if (!rename())
        return errno_error(call);
      return std::nullopt;
    });
  });
}

} // namespace

Failure RealBaseFolder::move_replace(const Path &from, const Path &to) {
  return move_below(way(), path_, from, to, true);
}

Failure RealBaseFolder::move_no_replace(const Path &from, const Path &to) {
  return move_below(way(), path_, from, to, false);
}

Failure RealBaseFolder::remove_entry(const Path &relative) {
  return way().to(relative, [&](ReachedEntry entry) -> Failure {
    if (::unlinkat(entry.folder, entry.name, 0) == 0)
      return std::nullopt;
    if (errno == EISDIR && ::unlinkat(entry.folder, entry.name, AT_REMOVEDIR) == 0)
      return std::nullopt;
    return error_on("unlinkat", path_ / relative, errno);
  });
}

Failure RealBaseFolder::remove_empty_directory(const Path &relative) {
  return way().to(relative, [&](ReachedEntry entry) -> Failure {
    if (::unlinkat(entry.folder, entry.name, AT_REMOVEDIR) != 0)
      return error_on("unlinkat", path_ / relative, errno);
    return std::nullopt;
  });
}

Failure RealBaseFolder::remove_tree(const Path &relative) {
  const Path shown = path_ / relative;
  return way().to(
      relative,
      [&](ReachedEntry entry) -> Failure {
        struct stat st;
        if (::fstatat(entry.folder, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT)
            return std::nullopt;
          return error_on("fstatat", shown, errno);
        }
        if (!S_ISDIR(st.st_mode)) {
          if (::unlinkat(entry.folder, entry.name, 0) != 0 && errno != ENOENT)
            return error_on("unlinkat", shown, errno);
          return std::nullopt;
        }
        return remove_folder_tree(entry.folder, entry.name, shown);
      },
      // Nothing there is no failure, nor is a folder on the way missing.
      [](const Unreached &way) -> Failure {
        SystemError failure = way.failure();
        if (failure.kind == ErrorKind::not_found)
          return std::nullopt;
        return failure;
      });
}

namespace {

/// Opens the entry as a file to be read, without waiting: a FIFO opens at
/// once, and is then refused.
Fd open_for_reading(ReachedEntry entry) {
  return Fd(::openat(entry.folder, entry.name,
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

} // namespace

Result<std::string> RealBaseFolder::read_file(const Path &relative, std::size_t max_size) const {
  const Path shown = path_ / relative;
  return way().to(
      relative,
      [&](ReachedEntry entry) -> Result<std::string> {
        const Fd file = open_for_reading(entry);
        if (!file)
          return error_on("openat", shown, errno);
        struct stat st;
        if (::fstat(file.get(), &st) != 0)
          return error_on("fstat", shown, errno);
        if (!S_ISREG(st.st_mode))
          return SystemError{ErrorKind::invalid_input,
                             in_quotes(shown.string()) + " is not a regular file; it is not read"};
        // A second name may be a file's anywhere on the volume, and
        // no-follow opens do not see one.
        if (st.st_nlink > 1)
          return SystemError{ErrorKind::invalid_input, in_quotes(shown.string()) + " has " +
                                                           std::to_string(st.st_nlink) +
                                                           " names (hard links); it is not read"};
        const auto too_large = [&] {
          return SystemError{ErrorKind::invalid_input,
                             in_quotes(shown.string()) + " is larger than " +
                                 std::to_string(max_size) + " bytes; it is not read"};
        };
        if (static_cast<unsigned long long>(st.st_size) > max_size)
          return too_large();
        std::string contents;
        contents.reserve(static_cast<std::size_t>(st.st_size));
        char buffer[65536];
        for (;;) {
          const ssize_t got = retry_after_signal(::read, file.get(), buffer, sizeof buffer);
          if (got < 0)
            return error_on("read", shown, errno);
          if (got == 0)
            return contents;
          // It may be growing while it is read.
          if (static_cast<std::size_t>(got) > max_size - contents.size())
            return too_large();
          contents.append(buffer, static_cast<std::size_t>(got));
        }
      },
      [](const Unreached &way) -> Result<std::string> { return way.failure(); });
}

Failure RealBaseFolder::create_file(const Path &relative, std::string_view contents,
                                    Contents reach) {
  const Path shown = path_ / relative;
  return way().to(relative, [&](ReachedEntry entry) -> Failure {
    Fd file(::openat(entry.folder, entry.name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0644));
    if (!file)
      return error_on("openat", shown, errno);
    Failure failure = write_all(file.get(), contents, shown.string());
    if (!failure && reach == Contents::on_disk && ::fsync(file.get()) != 0)
      failure = error_on("fsync", shown, errno);
    // A network file system may report a failed write only at the close.
    if (!close_now(file) && !failure)
      failure = error_on("close", shown, errno);
    return failure;
  });
}

Result<AppendFile> RealBaseFolder::open_for_appending(const Path &relative) {
  return way().to(
      relative,
      [&](ReachedEntry entry) -> Result<AppendFile> {
        // Nothing is waited for (a FIFO without a reader fails at once).
        Fd file(::openat(
            entry.folder, entry.name,
            O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
        if (!file) {
          if (errno == ELOOP)
            return SystemError{ErrorKind::invalid_input,
                               "open(" + in_quotes(relative.string()) + "): it is a symbolic link"};
          return errno_error("open(" + in_quotes(relative.string()) + ")");
        }
        struct stat st;
        if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
          return SystemError{ErrorKind::invalid_input,
                             in_quotes(relative.string()) + " is not a regular file"};
        // A second name may be a file's anywhere on the volume: a hard
        // link is refused, as no-follow opens do not see one.
        if (st.st_nlink > 1)
          return SystemError{ErrorKind::invalid_input,
                             in_quotes(relative.string()) + " has " + std::to_string(st.st_nlink) +
                                 " names (hard links); it is not written to"};
        return AppendFile(SystemHandle(file.release()), relative);
      },
      [](const Unreached &way) -> Result<AppendFile> { return way.failure(); });
}

Failure RealBaseFolder::flush_folder(const Path &relative) {
  return way().into(
      relative,
      [&](int folder) -> Failure {
        if (::fsync(folder) != 0)
          return error_on("fsync", path_ / relative, errno);
        return std::nullopt;
      },
      failure_of);
}

Failure RealBaseFolder::sync() {
  const int base = base_descriptor();
  if (base < 0 || ::syncfs(base) != 0)
    return error_on("syncfs", path_, errno);
  return std::nullopt;
}

bool RealBaseFolder::keeps_file_numbers() const {
  const int base = base_descriptor();
  struct statfs volume;
  if (base < 0 || ::fstatfs(base, &volume) != 0)
    return false;
  return keeps_inode_numbers(static_cast<unsigned long>(volume.f_type));
}

std::optional<std::string> RealBaseFolder::fingerprint_of(const Path &relative) const {
  using Answer = std::optional<std::string>;
  return way().to(
      relative,
      [](ReachedEntry entry) -> Answer {
        const Fd file = open_for_reading(entry);
        struct stat st;
        if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
          return std::nullopt;
        // Only the bytes that the file held as it was opened: one that
        // another program keeps writing to ends the read all the same.
        ContentFingerprint fingerprint;
        char buffer[65536];
        for (auto left = static_cast<std::uint64_t>(st.st_size); left > 0;) {
          const std::size_t want =
              left < sizeof buffer ? static_cast<std::size_t>(left) : sizeof buffer;
          const ssize_t got = retry_after_signal(::read, file.get(), buffer, want);
          if (got < 0)
            return std::nullopt;
          if (got == 0)
            break;
          fingerprint.add(std::string_view(buffer, static_cast<std::size_t>(got)));
          left -= static_cast<std::uint64_t>(got);
        }
        return fingerprint.text();
      },
      nothing<Answer>);
}

} // namespace platform::posix

namespace platform {

std::shared_ptr<BaseFolder> real_base_folder(Path path) {
  return std::make_shared<posix::RealBaseFolder>(std::move(path));
}

} // namespace platform
