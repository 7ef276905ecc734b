#include "platform/files.h"

#include <cstdio>

namespace platform {

void BaseFolder::let_go_of_folders() const noexcept { folders_.reset(); }

Failure BaseFolder::write_file_durably(const Path &relative, std::string_view contents) const {
  Path temporary = relative;
  temporary += ".tmp";
  // Whatever is left at the temporary name (a link above all) is not written
  // through: it goes, and the file is made anew.
  if (exists(temporary))
    if (auto failure = remove_entry(temporary))
      return failure;
  Failure failure = create_file(temporary, contents, Contents::on_disk);
  if (!failure)
    failure = move_replace(temporary, relative);
  if (failure) {
    if (exists(temporary))
      remove_entry(temporary);
    return failure;
  }
  // The rename is durable only once the folder that holds it is.
  return flush_folder(relative.parent_path());
}

void ContentFingerprint::add(std::string_view bytes) {
  size_ += bytes.size();
  std::uint64_t hash = hash_;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  hash_ = hash;
}

std::string ContentFingerprint::text() const {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(hash_));
  return std::to_string(size_) + "-" + hash;
}

} // namespace platform
