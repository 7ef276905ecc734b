#include "platform/posix/watched_folders.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace platform::posix {

namespace {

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

/// What is watched on a kept folder and on every folder above it: its
/// own move or removal (told late, while a descriptor holds it)...
constexpr std::uint32_t OWN_MOVES = IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
/// ... and, on every folder above a kept one, the base folder too, a
/// folder moved out of it or removed from it (told at once).
constexpr std::uint32_t MOVES_OUT = IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;

std::string proc_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

} // namespace

void WatchedFolders::start_operation() {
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

FolderFd WatchedFolders::folder(int base, const Path &base_path, const Path &relative) {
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

bool WatchedFolders::add_watch(int fd, std::uint32_t events) {
  return ::inotify_add_watch(watch_.get(), proc_name(fd).c_str(), events | IN_MASK_ADD) >= 0;
}

bool WatchedFolders::watch(int base, const Path &base_path, const Path &relative, int fd) {
  if (!watch_ && !start_watching(base))
    return false;
  Path folder;
  bool watched_before = true;
  for (const Path &step : relative) {
    folder /= step;
    const bool kept = folder == relative;
    const std::uint32_t events = kept ? OWN_MOVES : OWN_MOVES | MOVES_OUT;
    std::uint32_t &watched = watched_[folder.native()];
    if ((watched & events) == events)
      continue;
    watched_before = false;
    const FolderFd above =
        kept ? FolderFd::borrowed(fd) : open_folder_beneath(base, folder, O_PATH);
    if (!above.valid() || !add_watch(above.get(), events))
      return false;
    watched |= events;
  }
  // A folder kept before, and given up since, is still watched with every
  // folder above it, from before it was opened now: a move of it, or of
  // the folder that was at its path then, since is told like any other,
  // and its name needs no look, unless a move was told during this
  // operation and is not yet read.
  if (watched_before && seen_moves_ == folder_moves)
    return true;
  char name[PATH_MAX];
  const ssize_t length = ::readlink(proc_name(fd).c_str(), name, sizeof name);
  return length > 0 && static_cast<size_t>(length) < sizeof name &&
         std::string_view(name, static_cast<size_t>(length)) == (base_path / relative).native();
}

bool WatchedFolders::start_watching(int base) {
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

void WatchedFolders::forget() {
  for (Kept &kept : open_)
    retired_.push_back(std::move(kept.fd));
  open_.clear();
  watched_.clear();
  watch_.reset();
}

} // namespace platform::posix
