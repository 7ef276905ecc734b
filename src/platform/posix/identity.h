#pragma once

// What the POSIX file layer tells of a file's identity and of its volume.

#include <sys/stat.h>

#include <string>

namespace platform::posix {

/// What `BaseFolder::identity_of` gives for an entry of status `st`: its
/// number and, for a file, its size and time of last change.
std::string identity_of_status(const struct stat &st);

/// Whether a volume of the kind `type` (from `fstatfs`) keeps a file's inode
/// number through renames and mounts: local file systems that store it.
/// FAT and exFAT make it up from the file's place, FUSE drivers mostly at
/// each mount, and network file systems as the server pleases; a kind not
/// named here is not trusted either.
bool keeps_inode_numbers(unsigned long type);

/// Whether the volume of the folder `fd` folds letter case, as its kind
/// (from `fstatfs`) tells: FAT and exFAT under the kernel's own drivers.
bool kind_folds_case(int fd);

} // namespace platform::posix
