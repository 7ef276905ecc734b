#include "platform/posix/no_follow_walk.h"

#include "platform/posix/watched_folders.h"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::posix {

SystemError error_on(const char *call, const Path &path, int error) {
  const std::string what = std::string(call) + "(" + in_quotes(path.string()) + ")";
  if (error == ELOOP)
    return {ErrorKind::invalid_input,
            what + ": a symbolic link is on the way, and none is followed"};
  if (error == EXDEV)
    return {ErrorKind::invalid_input, what + ": the path leads out of the installation"};
  return errno_error(what, error);
}

namespace {

/// Set once openat2 is found missing: every walk then goes step by step.
bool openat2_missing = false;

} // namespace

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

Way::Way(const Path &base_path, int base, int base_error, WatchedFolders &folders)
    : base_path_(base_path), base_(base), base_error_(base_error), folders_(&folders) {
  folders.start_operation();
}

FolderFd Way::holder(const Path &parent) const {
  if (parent.empty())
    return FolderFd::borrowed(base_);
  return folders_->folder(base_, base_path_, parent);
}

} // namespace platform::posix
