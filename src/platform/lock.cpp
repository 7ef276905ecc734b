#include "platform/lock.h"

namespace platform {

FileLock::~FileLock() { let_go(); }

FileLock::State FileLock::without_lock_file(const Path &path, bool something_there) {
  // A run that holds the installation holds the folder's lock too, whatever
  // now stands at the path.
  switch (lock_folder(path)) {
  case FolderLock::taken:
    return State::folder_held;
  case FolderLock::busy:
    return State::busy;
  case FolderLock::none:
    break;
  }
  // Something there that is no file may stand in for a held one.
  return something_there ? State::unopenable : State::unavailable;
}

} // namespace platform
