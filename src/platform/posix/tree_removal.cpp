#include "platform/posix/tree_removal.h"

#include "platform/posix/folder_reader.h"
#include "platform/posix/no_follow_walk.h"
#include "platform/posix/posix_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform::posix {

namespace {

/// Removes every entry of the folder `fd` (open for reading) but for
/// folders, and gives the name of the first folder found that is not one of
/// `left` (folders that stay), or nothing once no other is there.
Failure remove_files_of(int fd, const Path &shown, const std::vector<std::string> &left,
                        std::string &folder) {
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
      if (std::find(left.begin(), left.end(), child) != left.end())
        continue;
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

/// Where a folder is: its volume, and the mount that shows it there (a bind
/// mount shows a folder of the same volume at a second place).
struct Place {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;
  bool mount_known = false;
};

/// The place of the folder open as `fd`; false, with errno set, when the
/// system cannot tell it.
bool place_of(int fd, Place &place) {
  struct statx status {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_MNT_ID, &status) == 0) {
    place.device = makedev(status.stx_dev_major, status.stx_dev_minor);
    place.inode = status.stx_ino;
    place.mount_known = (status.stx_mask & STATX_MNT_ID) != 0;
    place.mount = status.stx_mnt_id;
    return true;
  }
  // A kernel without statx: the volume alone.
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return false;
  place.device = st.st_dev;
  place.inode = st.st_ino;
  place.mount_known = false;
  return true;
}

/// A folder being removed: its name in the folder above, its identity, and
/// the folders in it that stay (mount points, and folders that hold one).
struct Level {
  std::string name;
  dev_t device;
  ino_t inode;
  std::vector<std::string> left;
};

/// Opens the folder `child` of `from` without following a link, and notes
/// it in `levels`, only when it lies on the volume and the mount of `home`;
/// nothing otherwise, with errno set (EXDEV: a mount point, or a folder of
/// another volume, which is not entered).
Fd enter_folder(int from, const std::string &child, const Place &home, std::vector<Level> &levels) {
  Fd fd(::openat(from, child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Place place;
  if (!fd || !place_of(fd.get(), place)) {
    const int error = errno;
    fd.reset();
    errno = error;
    return fd;
  }
  if (place.device != home.device ||
      (place.mount_known && home.mount_known && place.mount != home.mount)) {
    fd.reset();
    errno = EXDEV;
    return fd;
  }
  levels.push_back({child, place.device, place.inode, {}});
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

/// What is left of a tree at a mount point in it.
SystemError mount_point_left(const Path &shown, const Path &mount_point) {
  return {ErrorKind::cross_device,
          "removing " + in_quotes(shown.string()) + ": " + in_quotes(mount_point.string()) +
              " is a mount point (a folder of another volume, or a second way to a folder); it "
              "is not entered, and it stays with the folders that hold it"};
}

/// Leaves the folder noted last in `levels`, open as `current`, which holds
/// nothing more to remove: removes it unless something in it stays, and
/// opens the folder above it into `current` (at the top, `parent` is that
/// folder, and `current` stays closed).
Failure leave_emptied(int parent, Fd &current, std::vector<Level> &levels, const Path &shown) {
  const Level done = std::move(levels.back());
  levels.pop_back();
  Fd outer = levels.empty() ? Fd() : leave_folder(current.get(), levels);
  current.reset();
  if (!levels.empty() && !outer)
    return SystemError{ErrorKind::other,
                       "removing " + in_quotes(shown.string()) +
                           ": a folder in it was moved away while it was being removed"};
  if (!done.left.empty()) {
    if (!levels.empty())
      levels.back().left.push_back(done.name);
  } else if (::unlinkat(levels.empty() ? parent : outer.get(), done.name.c_str(), AT_REMOVEDIR) !=
                 0 &&
             errno != ENOENT) {
    return error_on("unlinkat", shown, errno);
  }
  current = std::move(outer);
  return std::nullopt;
}

} // namespace

Failure remove_folder_tree(int parent, const std::string &name, const Path &shown) {
  Place home;
  if (!place_of(parent, home))
    return error_on("fstat", shown.parent_path(), errno);
  std::vector<Level> levels;
  Fd current = enter_folder(parent, name, home, levels);
  if (!current)
    return errno == EXDEV ? mount_point_left(shown, shown) : error_on("openat", shown, errno);
  const auto inside = [&](const std::string &folder) {
    Path path = shown;
    for (auto level = levels.begin() + 1; level != levels.end(); ++level)
      path /= level->name;
    return path / folder;
  };
  Failure left;
  for (;;) {
    std::string folder;
    if (auto failure = remove_files_of(current.get(), shown, levels.back().left, folder))
      return failure;
    if (!folder.empty()) {
      Fd inner = enter_folder(current.get(), folder, home, levels);
      if (inner) {
        current = std::move(inner);
        continue;
      }
      if (errno != EXDEV)
        return error_on("openat", inside(folder), errno);
      levels.back().left.push_back(folder);
      if (!left)
        left = mount_point_left(shown, inside(folder));
      continue;
    }
    // Nothing more to enter: step up.
    if (auto failure = leave_emptied(parent, current, levels, shown))
      return failure;
    if (levels.empty())
      return left;
  }
}

} // namespace platform::posix
