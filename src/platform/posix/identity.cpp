#include "platform/posix/identity.h"

#include "platform/files.h"

#include <sys/vfs.h>

namespace platform {

std::optional<std::string> running_image_identity() {
  // The link names the file that the image was loaded from, under whatever
  // name it has now.
  struct stat st;
  if (::stat("/proc/self/exe", &st) != 0)
    return std::nullopt;
  return posix::identity_of_status(st);
}

} // namespace platform

namespace platform::posix {

std::string identity_of_status(const struct stat &st) {
  // A folder's size and time change with what is put in it.
  if (S_ISDIR(st.st_mode))
    return "d" + std::to_string(st.st_ino);
  return "f" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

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

bool kind_folds_case(int fd) {
  struct statfs volume;
  if (::fstatfs(fd, &volume) != 0)
    return false;
  const auto type = static_cast<unsigned long>(volume.f_type);
  return type == 0x4d44 /* msdos, vfat */ || type == 0x2011BAB0 /* exfat */;
}

} // namespace platform::posix
