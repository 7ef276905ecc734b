#pragma once

// The folders below the base folder that the POSIX file layer keeps open
// between its operations, while the system watches them.

#include "platform/files.h"
#include "platform/posix/no_follow_walk.h"
#include "platform/posix/posix_util.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace platform::posix {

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
// before the watches escapes them; a folder opened again while its watches
// and those above it are still set from an earlier time is kept without
// that look, as they were set before it was opened. A move during one operation is seen by
// the next, as a move between the opening of a folder and its use always
// was. The updater's own moves and removals of folders are told like any
// other, and drop what they change; moves of files cost a look at what was
// told, never a folder opened again. Where any part of this is missing (no
// /proc, no inotify, the signal in other use), nothing is kept and each
// operation opens its folders as before.
class WatchedFolders {
public:
  // Retiring a folder never allocates: an operation gives up at most every
  // kept folder and one more for each folder that it opens (two at most).
  WatchedFolders() { retired_.reserve(2 * KEPT_FOLDERS); }
  WatchedFolders(const WatchedFolders &) = delete;
  WatchedFolders &operator=(const WatchedFolders &) = delete;
  // Its members close what they hold: nothing here allocates or throws.
  ~WatchedFolders() = default;

  /// Starts an operation: closes what earlier ones gave up and drops every
  /// kept folder when a watched one has moved since the last look.
  void start_operation();

  /// The folder `relative` (not empty) below the base folder `base` at
  /// `base_path`, opened by `open_folder_beneath`, or kept from earlier:
  /// then the descriptor stays the cache's, valid to the operation's end.
  FolderFd folder(int base, const Path &base_path, const Path &relative);

private:
  static constexpr std::size_t KEPT_FOLDERS = 16;
  static constexpr std::ptrdiff_t KEPT_DEPTH = 16; ///< steps below the base folder

  struct Kept {
    Path::string_type relative;
    Fd fd;
  };

  /// Adds `events` to what is watched on the folder open as `fd`.
  bool add_watch(int fd, std::uint32_t events);

  /// Sets the watches on `relative` (open as `fd`) and every folder above
  /// it; whether the folder may be kept.
  bool watch(int base, const Path &base_path, const Path &relative, int fd);

  bool start_watching(int base);

  /// Drops every kept folder and every watch.
  void forget();

  Fd watch_; ///< the inotify descriptor, when watching
  std::sig_atomic_t seen_moves_ = 0;
  bool unavailable_ = false;
  std::vector<Kept> open_; ///< the most recently used last
  /// What is watched on each folder of the way of a kept one.
  std::unordered_map<Path::string_type, std::uint32_t> watched_;
  /// Kept folders given up during an operation, closed when the next starts.
  std::vector<Fd> retired_;
};

} // namespace platform::posix
