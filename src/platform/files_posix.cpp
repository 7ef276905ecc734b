#include "platform/files.h"
#include "platform/output.h"
#include "platform/posix_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {
Path resolved_current_directory() {
  std::error_code ec;
  Path cwd = std::filesystem::current_path(ec);
  Path resolved = std::filesystem::canonical(cwd, ec);
  return ec ? cwd : resolved;
}

Path path_from_native(std::string_view text) { return Path(std::string(text)); }

std::string native_from_path(const Path &path) { return path.string(); }

// File names are bytes here: UTF-8 text is used as it is.
Path path_from_text(std::string_view text, TextEncoding) { return path_from_native(text); }

std::string native_from_text(std::string_view text, TextEncoding) { return std::string(text); }

bool exists(const Path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

std::string identity_of_status(const struct stat &st) {
  // A folder's size and time change with what is put in it.
  if (S_ISDIR(st.st_mode))
    return "d" + std::to_string(st.st_ino);
  return "f" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

} // namespace

bool is_link(const Path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

namespace {

/// A folder's descriptor for one operation: its own, closed at the
/// operation's end, or borrowed (the base folder's, or one kept open).
struct FolderFd {
  static FolderFd owned(int fd) {
    FolderFd folder;
    folder.fd = fd;
    folder.own.reset(fd);
    return folder;
  }
  static FolderFd borrowed(int fd) {
    FolderFd folder;
    folder.fd = fd;
    return folder;
  }
  int get() const { return fd; }
  bool valid() const { return fd >= 0; }

  int fd = -1;
  Fd own; ///< holds `fd` when it is this one's own
};

/// A failure of `call` on `path`, in words that say what a refused link is.
SystemError error_on(const char *call, const Path &path, int error) {
  const std::string what = std::string(call) + "(" + in_quotes(path.string()) + ")";
  if (error == ELOOP)
    return {ErrorKind::invalid_input,
            what + ": a symbolic link is on the way, and none is followed"};
  if (error == EXDEV)
    return {ErrorKind::invalid_input, what + ": the path leads out of the installation"};
  return errno_error(what, error);
}

bool openat2_missing = false;

/// Opens the folder `relative` below the folder `base` with no link on any
/// of its steps; `flags` is O_PATH, or O_RDONLY for a folder to be flushed.
/// The folder itself when `relative` is empty. -1 and errno on failure.
FolderFd open_folder_beneath(int base, const Path &relative, int flags) {
  if (relative.empty())
    return FolderFd::borrowed(base);
  if (!openat2_missing) {
    open_how how{};
    how.flags = static_cast<__u64>(flags | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, base, relative.c_str(), &how, sizeof how);
    if (fd >= 0)
      return FolderFd::owned(static_cast<int>(fd));
    // An older kernel, or a sandbox that forbids the call: walk step by step.
    if (errno != ENOSYS && errno != EPERM)
      return {};
    openat2_missing = true;
  }
  FolderFd folder = FolderFd::borrowed(base);
  for (const Path &step : relative) {
    if (step == ".")
      continue;
    if (step == ".." || step.has_root_directory()) {
      errno = EXDEV;
      return {};
    }
    // O_NOFOLLOW fails with ELOOP on a link; without O_PATH, as O_PATH
    // would open the link itself.
    const int fd =
        ::openat(folder.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return {};
    folder = FolderFd::owned(fd);
  }
  return folder;
}

/// How many moves of a watched folder the system has signalled so far.
volatile std::sig_atomic_t folder_moves = 0;

extern "C" void note_folder_move(int) { folder_moves = folder_moves + 1; }

/// Whether SIGIO reaches `note_folder_move`: it is set up on first use,
/// unless the program has a use of its own for the signal (or ignores it,
/// and no move would ever be told).
bool folder_moves_signalled() {
  static const bool signalled = [] {
    struct sigaction current {};
    if (::sigaction(SIGIO, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
        current.sa_handler != SIG_DFL)
      return false;
    struct sigaction noting {};
    noting.sa_handler = note_folder_move;
    sigemptyset(&noting.sa_mask);
    noting.sa_flags = SA_RESTART;
    return ::sigaction(SIGIO, &noting, nullptr) == 0;
  }();
  return signalled;
}

} // namespace

// Opening a folder with no link on the way costs an openat2 and a close for
// every operation, and an update makes several for each entry; so the
// folders below the base folder are kept open between operations, a few at
// a time.
//
// A folder kept open stays the same folder whatever happens to its name: if
// another program moved it (or a folder above it) elsewhere, even out of the
// base folder, and put a link in its place, an operation through the kept
// descriptor would reach the moved folder, and maybe a place outside. So a
// folder is kept only while the system watches it and every folder above it
// up to the base folder (inotify: a folder moved or removed, told in the
// folder that held it at once, and by the folder itself) and tells of any
// such change with a signal (O_ASYNC: SIGIO), which costs nothing to check.
// Every operation starts by checking it; after any such change, every kept
// folder is dropped and opened afresh by its name, under the rules of
// `open_folder_beneath`, so a folder that is now a link is refused as ever.
// A folder is kept only once its watches are set and the system's own name
// for it (/proc/self/fd) is still its path in the base folder, so no move
// before the watches escapes them. A move during one operation is seen by
// the next, as a move between the opening of a folder and its use always
// was. The updater's own moves and removals of folders are told like any
// other, and drop what they change; moves of files cost a look at what was
// told, never a folder opened again. Where any part of this is missing (no
// /proc, no inotify, the signal in other use), nothing is kept and each
// operation opens its folders as before.
class OpenFolders {
public:
  OpenFolders() = default;
  OpenFolders(const OpenFolders &) = delete;
  OpenFolders &operator=(const OpenFolders &) = delete;
  ~OpenFolders() { forget(); }

  /// Starts an operation: closes what earlier ones gave up and drops every
  /// kept folder when a watched one has moved since the last look.
  void start_operation() {
    retired_.clear();
    if (watch_ && seen_moves_ != folder_moves) {
      seen_moves_ = folder_moves;
      alignas(inotify_event) char events[4096];
      bool moved = false;
      ssize_t got;
      while ((got = ::read(watch_.get(), events, sizeof events)) > 0)
        for (ssize_t at = 0; at < got;) {
          inotify_event event;
          std::memcpy(&event, events + at, sizeof event);
          // A file moved out of or removed from a folder above a kept one
          // changes nothing kept.
          if ((event.mask & ~(IN_DELETE | IN_MOVED_FROM)) != 0)
            moved = true;
          at += static_cast<ssize_t>(sizeof event + event.len);
        }
      if (moved)
        forget();
    }
  }

  /// The folder `relative` (not empty) below the base folder `base` at
  /// `base_path`, opened by `open_folder_beneath`, or kept from earlier:
  /// then the descriptor stays the cache's, valid to the operation's end.
  FolderFd folder(int base, const Path &base_path, const Path &relative) {
    const Path::string_type &key = relative.native();
    for (auto kept = open_.rbegin(); kept != open_.rend(); ++kept)
      if (kept->relative == key) {
        const int fd = kept->fd.get();
        // The most recently used last: the first is the one to drop.
        std::rotate(kept.base() - 1, kept.base(), open_.end());
        return FolderFd::borrowed(fd);
      }
    FolderFd opened = open_folder_beneath(base, relative, O_PATH);
    // A folder nested deeper is opened for each operation, as its watches
    // would cost more than they save.
    if (!opened.valid() ||
        std::count(key.begin(), key.end(), Path::preferred_separator) >= KEPT_DEPTH ||
        !watch(base, base_path, relative, opened.get()))
      return opened;
    if (open_.size() == KEPT_FOLDERS) {
      retired_.push_back(std::move(open_.front().fd));
      open_.erase(open_.begin());
    }
    open_.push_back({key, std::move(opened.own)});
    return opened;
  }

private:
  static constexpr size_t KEPT_FOLDERS = 16;
  static constexpr std::ptrdiff_t KEPT_DEPTH = 16; ///< steps below the base folder

  struct Kept {
    Path::string_type relative;
    Fd fd;
  };

  /// What is watched on a kept folder and on every folder above it: its
  /// own move or removal (told late, while a descriptor holds it)...
  static constexpr std::uint32_t OWN_MOVES = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
  /// ... and, on every folder above a kept one, the base folder too, a
  /// folder moved out of it or removed from it (told at once).
  static constexpr std::uint32_t MOVES_OUT = IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

  static std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

  /// Adds `events` to what is watched on the folder open as `fd`.
  bool add_watch(int fd, std::uint32_t events) {
    return ::inotify_add_watch(watch_.get(), proc_name(fd).c_str(), events | IN_MASK_ADD) >= 0;
  }

  /// Sets the watches on `relative` (open as `fd`) and every folder above
  /// it; whether the folder may be kept.
  bool watch(int base, const Path &base_path, const Path &relative, int fd) {
    if (!watch_ && !start_watching(base))
      return false;
    Path folder;
    for (const Path &step : relative) {
      folder /= step;
      const bool kept = folder == relative;
      const std::uint32_t events = kept ? OWN_MOVES : OWN_MOVES | MOVES_OUT;
      std::uint32_t &watched = watched_[folder.native()];
      if ((watched & events) == events)
        continue;
      const FolderFd above =
          kept ? FolderFd::borrowed(fd) : open_folder_beneath(base, folder, O_PATH);
      if (!above.valid() || !add_watch(above.get(), events))
        return false;
      watched |= events;
    }
    char name[PATH_MAX];
    const ssize_t length = ::readlink(proc_name(fd).c_str(), name, sizeof name);
    return length > 0 && static_cast<size_t>(length) < sizeof name &&
           std::string_view(name, static_cast<size_t>(length)) == (base_path / relative).native();
  }

  bool start_watching(int base) {
    if (unavailable_ || !folder_moves_signalled()) {
      unavailable_ = true;
      return false;
    }
    watch_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!watch_ || ::fcntl(watch_.get(), F_SETOWN, ::getpid()) != 0 ||
        ::fcntl(watch_.get(), F_SETFL, O_ASYNC | O_NONBLOCK) != 0 || !add_watch(base, MOVES_OUT)) {
      // Too many watchers in use, most likely: try again after the next drop.
      forget();
      return false;
    }
    seen_moves_ = folder_moves;
    return true;
  }

  /// Drops every kept folder and every watch.
  void forget() {
    for (Kept &kept : open_)
      retired_.push_back(std::move(kept.fd));
    open_.clear();
    watched_.clear();
    watch_.reset();
  }

  Fd watch_; ///< the inotify descriptor, when watching
  std::sig_atomic_t seen_moves_ = 0;
  bool unavailable_ = false;
  std::vector<Kept> open_; ///< the most recently used last
  /// What is watched on each folder of the way of a kept one.
  std::unordered_map<Path::string_type, std::uint32_t> watched_;
  /// Kept folders given up during an operation, closed when the next starts.
  std::vector<Fd> retired_;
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

/// Reads the entries of a folder open for reading straight from the system,
/// a buffer at a time, from where its descriptor stands.
class FolderReader {
public:
  explicit FolderReader(int fd) : fd_(fd) {}
  FolderReader(const FolderReader &) = delete;
  FolderReader &operator=(const FolderReader &) = delete;

  /// The next entry's name but for "." and "..", with its type (DT_DIR,
  /// DT_UNKNOWN...); nullptr at the end, or on a failure, with errno set
  /// and `failed` true.
  const char *next(unsigned char &type) {
    for (;;) {
      if (at_ == got_) {
        got_ = ::syscall(SYS_getdents64, fd_, listing_, sizeof listing_);
        at_ = 0;
        failed_ = got_ < 0;
        if (got_ <= 0) {
          got_ = 0;
          return nullptr;
        }
      }
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short length;
      std::memcpy(&length, listing_ + at_ + 16, sizeof length);
      type = static_cast<unsigned char>(listing_[at_ + 18]);
      const char *name = listing_ + at_ + 19;
      at_ += length;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        return name;
    }
  }
  bool failed() const { return failed_; }

private:
  int fd_;
  long got_ = 0, at_ = 0;
  bool failed_ = false;
  alignas(8) char listing_[32768];
};

/// Removes every entry of the folder `fd` (open for reading) but for
/// folders, and gives the name of the first folder found, or nothing once
/// the folder is empty.
Failure remove_files_of(int fd, const Path &shown, std::string &folder) {
  folder.clear();
  // Each look starts over: what was seen last time is gone, or a folder.
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return error_on("lseek", shown, errno);
  FolderReader reader(fd);
  unsigned char type = DT_UNKNOWN;
  while (const char *child = reader.next(type)) {
    struct stat st;
    const bool is_folder = type == DT_DIR || (type == DT_UNKNOWN &&
                                              ::fstatat(fd, child, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                              S_ISDIR(st.st_mode));
    if (is_folder) {
      folder = child;
      return std::nullopt;
    }
    if (::unlinkat(fd, child, 0) != 0 && errno != ENOENT)
      return error_on("unlinkat", shown / child, errno);
  }
  if (reader.failed())
    return error_on("getdents64", shown, errno);
  return std::nullopt;
}

/// A folder being removed: its name in the folder above, and its identity.
struct Level {
  std::string name;
  dev_t device;
  ino_t inode;
};

/// Opens the folder `child` of `from` without following a link, and notes
/// it in `levels`; nothing, with errno set, on failure.
Fd enter_folder(int from, const std::string &child, std::vector<Level> &levels) {
  Fd fd(::openat(from, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    const int error = errno;
    fd.reset();
    errno = error;
    return fd;
  }
  levels.push_back({child, st.st_dev, st.st_ino});
  return fd;
}

/// Opens the folder above `fd` through "..", only when it is the folder
/// noted last in `levels`; nothing otherwise.
Fd leave_folder(int fd, const std::vector<Level> &levels) {
  Fd outer(::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (outer && ::fstat(outer.get(), &st) == 0 && st.st_dev == levels.back().device &&
      st.st_ino == levels.back().inode)
    return outer;
  return Fd();
}

/// Removes the folder `name` of `parent` with everything in it, holding one
/// descriptor at a time whatever the depth: a step up goes through ".." and
/// is checked to reach the folder it came from.
Failure remove_folder_tree(int parent, const std::string &name, const Path &shown) {
  std::vector<Level> levels;
  Fd current = enter_folder(parent, name, levels);
  if (!current)
    return error_on("openat", shown, errno);
  Failure failure;
  while (!failure) {
    std::string folder;
    if ((failure = remove_files_of(current.get(), shown, folder)))
      break;
    if (!folder.empty()) {
      Fd inner = enter_folder(current.get(), folder, levels);
      if (!inner) {
        failure = error_on("openat", shown / folder, errno);
        break;
      }
      current = std::move(inner);
      continue;
    }
    // Empty now: step up and remove it.
    const std::string done = levels.back().name;
    levels.pop_back();
    Fd outer = levels.empty() ? Fd() : leave_folder(current.get(), levels);
    current.reset();
    if (!levels.empty() && !outer) {
      failure = SystemError{ErrorKind::other,
                            "removing " + in_quotes(shown.string()) +
                                ": a folder in it was moved away while it was being removed"};
      break;
    }
    if (::unlinkat(levels.empty() ? parent : outer.get(), done.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT)
      failure = error_on("unlinkat", shown, errno);
    if (levels.empty())
      break;
    current = std::move(outer);
  }
  return failure;
}

/// The base folder's descriptor, opened on first use; -1 and errno when it
/// cannot be opened.
int base_descriptor(const Path &path, SystemHandle &handle) {
  if (!handle)
    handle.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return static_cast<int>(handle.get());
}

/// An entry that an operation acts on: the folder that holds it, reached
/// from the base folder with no link followed on the way, and its name in
/// that folder.
struct Entry {
  int folder;
  const char *name;
};

/// Why the folder that holds an entry was not reached: the call that
/// failed, the path it was given, and its errno.
struct Unreached {
  const char *call;
  Path path;
  int error;
  SystemError failure() const { return error_on(call, path, error); }
};

Failure failure_of(const Unreached &way) { return way.failure(); }

/// What an operation that only tells whether it found something gives when
/// the way is not there.
template <typename Answer> Answer nothing(const Unreached &) { return Answer(); }

/// The one way from the base folder to what is in it, made at the start of
/// each operation. It opens the folder that holds an entry with no link
/// followed on any step (or takes it from the folders kept open), and hands
/// it to the operation, which acts on the entry by its name there and
/// follows no link at it either. So a link on the way fails the operation,
/// and a link at its end is itself what is acted on.
class Way {
public:
  Way(const Path &base_path, SystemHandle &base, std::shared_ptr<OpenFolders> &folders)
      : base_path_(base_path), base_(base_descriptor(base_path, base)), base_error_(errno) {
    if (!folders)
      folders = std::make_shared<OpenFolders>();
    folders->start_operation();
    folders_ = folders.get();
  }

  /// Gives `operation(Entry)` for the entry `relative`; or, when the folder
  /// that holds it is not reached, `unreached(Unreached)`.
  template <typename Operation, typename Otherwise>
  auto to(const Path &relative, Operation operation, Otherwise unreached) const {
    if (base_ < 0)
      return unreached(Unreached{"open", base_path_, base_error_});
    const Path name = relative.filename();
    const Path parent = relative.parent_path();
    if (name.empty() || name == "." || name == "..")
      return unreached(Unreached{"openat", base_path_ / parent, EINVAL});
    const FolderFd folder =
        parent.empty() ? FolderFd::borrowed(base_) : folders_->folder(base_, base_path_, parent);
    if (!folder.valid())
      return unreached(Unreached{"openat", base_path_ / parent, errno});
    return operation(Entry{folder.get(), name.c_str()});
  }

  /// The same for an operation that gives a `Failure`.
  template <typename Operation> Failure to(const Path &relative, Operation operation) const {
    return to(relative, operation, failure_of);
  }

  /// Gives `operation(fd)` for the folder `relative` itself (empty: the base
  /// folder), opened for reading on the way above; or `unreached`.
  template <typename Operation, typename Otherwise>
  auto into(const Path &relative, Operation operation, Otherwise unreached) const {
    const auto opened = [&](int folder, const char *name) {
      const Fd fd(::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd)
        return unreached(Unreached{"openat", base_path_ / relative, errno});
      return operation(fd.get());
    };
    if (!relative.empty())
      return to(
          relative, [&](Entry entry) { return opened(entry.folder, entry.name); }, unreached);
    if (base_ < 0)
      return unreached(Unreached{"open", base_path_, base_error_});
    return opened(base_, ".");
  }

private:
  const Path &base_path_;
  int base_;
  int base_error_;
  OpenFolders *folders_ = nullptr;
};

} // namespace

// Every operation below reaches what it acts on through `Way`.

EntryKind BaseFolder::kind_of(const Path &relative) const {
  return Way(path_, handle_, folders_)
      .to(
          relative,
          [](Entry entry) {
            struct stat st;
            if (::fstatat(entry.folder, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
              return kind_of_error(errno);
            return kind_of_mode(st.st_mode);
          },
          [](const Unreached &way) { return kind_of_error(way.error); });
}

// Names are compared as they are written here.
Path BaseFolder::stored_name(const Path &relative) const { return relative; }

std::optional<std::string> BaseFolder::identity_of(const Path &relative) const {
  using Answer = std::optional<std::string>;
  return Way(path_, handle_, folders_)
      .to(
          relative,
          [](Entry entry) -> Answer {
            struct stat st;
            if (::fstatat(entry.folder, entry.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
              return std::nullopt;
            return identity_of_status(st);
          },
          nothing<Answer>);
}

std::optional<std::string> BaseFolder::running_image_identity() const {
  // The link names the file that the image was loaded from, under whatever
  // name it has now.
  struct stat st;
  if (::stat("/proc/self/exe", &st) != 0)
    return std::nullopt;
  return identity_of_status(st);
}

std::optional<std::vector<Path::string_type>> BaseFolder::names_in(const Path &relative,
                                                                   std::size_t max_names) const {
  using Answer = std::optional<std::vector<Path::string_type>>;
  return Way(path_, handle_, folders_)
      .into(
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

Failure BaseFolder::create_directory(const Path &relative) const {
  return Way(path_, handle_, folders_).to(relative, [&](Entry entry) -> Failure {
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
  return way.to(from, [&](Entry source) {
    return way.to(to, [&](Entry target) -> Failure {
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

Failure BaseFolder::move_replace(const Path &from, const Path &to) const {
  return move_below(Way(path_, handle_, folders_), path_, from, to, true);
}

Failure BaseFolder::move_no_replace(const Path &from, const Path &to) const {
  return move_below(Way(path_, handle_, folders_), path_, from, to, false);
}

Failure BaseFolder::remove_entry(const Path &relative) const {
  return Way(path_, handle_, folders_).to(relative, [&](Entry entry) -> Failure {
    if (::unlinkat(entry.folder, entry.name, 0) == 0)
      return std::nullopt;
    if (errno == EISDIR && ::unlinkat(entry.folder, entry.name, AT_REMOVEDIR) == 0)
      return std::nullopt;
    return error_on("unlinkat", path_ / relative, errno);
  });
}

Failure BaseFolder::remove_empty_directory(const Path &relative) const {
  return Way(path_, handle_, folders_).to(relative, [&](Entry entry) -> Failure {
    if (::unlinkat(entry.folder, entry.name, AT_REMOVEDIR) != 0)
      return error_on("unlinkat", path_ / relative, errno);
    return std::nullopt;
  });
}

Failure BaseFolder::remove_tree(const Path &relative) const {
  const Path shown = path_ / relative;
  return Way(path_, handle_, folders_)
      .to(
          relative,
          [&](Entry entry) -> Failure {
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
Fd open_for_reading(Entry entry) {
  return Fd(::openat(entry.folder, entry.name,
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

} // namespace

Result<std::string> BaseFolder::read_file(const Path &relative, std::size_t max_size) const {
  const Path shown = path_ / relative;
  return Way(path_, handle_, folders_)
      .to(
          relative,
          [&](Entry entry) -> Result<std::string> {
            const Fd file = open_for_reading(entry);
            if (!file)
              return error_on("openat", shown, errno);
            struct stat st;
            if (::fstat(file.get(), &st) != 0)
              return error_on("fstat", shown, errno);
            if (!S_ISREG(st.st_mode))
              return SystemError{ErrorKind::invalid_input,
                                 in_quotes(shown.string()) +
                                     " is not a regular file; it is not read"};
            // A second name may be a file's anywhere on the volume, and
            // no-follow opens do not see one.
            if (st.st_nlink > 1)
              return SystemError{ErrorKind::invalid_input,
                                 in_quotes(shown.string()) + " has " + std::to_string(st.st_nlink) +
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

Failure BaseFolder::create_file(const Path &relative, std::string_view contents,
                                Contents reach) const {
  const Path shown = path_ / relative;
  return Way(path_, handle_, folders_).to(relative, [&](Entry entry) -> Failure {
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

Result<AppendFile> BaseFolder::open_for_appending(const Path &relative) const {
  return Way(path_, handle_, folders_)
      .to(
          relative,
          [&](Entry entry) -> Result<AppendFile> {
            // Nothing is waited for (a FIFO without a reader fails at once).
            Fd file(::openat(entry.folder, entry.name,
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                 O_CLOEXEC,
                             0644));
            if (!file) {
              if (errno == ELOOP)
                return SystemError{ErrorKind::invalid_input, "open(" +
                                                                 in_quotes(relative.string()) +
                                                                 "): it is a symbolic link"};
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
                                 in_quotes(relative.string()) + " has " +
                                     std::to_string(st.st_nlink) +
                                     " names (hard links); it is not written to"};
            return AppendFile(SystemHandle(file.release()), relative);
          },
          [](const Unreached &way) -> Result<AppendFile> { return way.failure(); });
}

Failure BaseFolder::flush_folder(const Path &relative) const {
  return Way(path_, handle_, folders_)
      .into(
          relative,
          [&](int folder) -> Failure {
            if (::fsync(folder) != 0)
              return error_on("fsync", path_ / relative, errno);
            return std::nullopt;
          },
          failure_of);
}

Failure BaseFolder::sync() const {
  const int base = base_descriptor(path_, handle_);
  if (base < 0 || ::syncfs(base) != 0)
    return error_on("syncfs", path_, errno);
  return std::nullopt;
}

// What a volume keeps of a file's identity, and what its contents are.

namespace {

/// Whether a volume of the kind `type` (from `fstatfs`) keeps a file's inode
/// number through renames and mounts: local file systems that store it.
/// FAT and exFAT make it up from the file's place, FUSE drivers mostly at
/// each mount, and network file systems as the server pleases; a kind not
/// named here is not trusted either.
bool keeps_inode_numbers(unsigned long type) {
  switch (type) {
  case 0xEF53:     // ext2, ext3, ext4
  case 0x58465342: // xfs
  case 0x9123683E: // btrfs
  case 0x01021994: // tmpfs
  case 0x858458F6: // ramfs
  case 0xF2F52010: // f2fs
  case 0x2FC12FC1: // zfs
  case 0x3153464A: // jfs
  case 0x52654973: // reiserfs
  case 0xCA451A4E: // bcachefs
  case 0x7366746E: // ntfs3, the kernel's own NTFS driver
  case 0x794C7630: // overlayfs: a copied-up file keeps its number
    return true;
  default:
    return false;
  }
}

} // namespace

bool BaseFolder::keeps_file_numbers() const {
  const int base = base_descriptor(path_, handle_);
  struct statfs volume;
  if (base < 0 || ::fstatfs(base, &volume) != 0)
    return false;
  return keeps_inode_numbers(static_cast<unsigned long>(volume.f_type));
}

std::optional<std::string> BaseFolder::fingerprint_of(const Path &relative) const {
  using Answer = std::optional<std::string>;
  return Way(path_, handle_, folders_)
      .to(
          relative,
          [](Entry entry) -> Answer {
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

} // namespace platform
