#include "platform/files.h"

#include <cstdio>

namespace platform {

Failure write_file_durably(BaseFolder &folder, const Path &relative, std::string_view contents) {
  Path temporary = relative;
  temporary += ".tmp";
  return write_file_durably(folder, relative, temporary, contents);
}

Failure write_file_durably(BaseFolder &folder, const Path &relative, const Path &temporary,
                           std::string_view contents) {
  // Whatever is left at the temporary name (a link above all) is not written
  // through: it goes, and the file is made anew.
  if (folder.exists(temporary))
    if (auto failure = folder.remove_entry(temporary))
      return failure;
  Failure failure = folder.create_file(temporary, contents, BaseFolder::Contents::on_disk);
  if (!failure)
    failure = folder.move_replace(temporary, relative);
  if (failure) {
    if (folder.exists(temporary))
      folder.remove_entry(temporary);
    return failure;
  }
  // The rename is durable only once the folder that holds it is (for a
  // file in the folder itself, an empty path: nothing to allocate).
  return folder.flush_folder(relative.parent_path());
}

std::vector<std::optional<std::string>>
BaseFolder::identities_in(const Path &relative, const std::vector<Path> &names) const {
  std::vector<std::optional<std::string>> identities;
  identities.reserve(names.size());
  for (const Path &name : names)
    identities.push_back(identity_of(joined(relative, name)));
  return identities;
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
