#include "platform/files.h"

#include <utility>

namespace platform {

BaseFolder::BaseFolder(BaseFolder &&other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)),
      folders_(std::move(other.folders_)) {}

BaseFolder &BaseFolder::operator=(BaseFolder &&other) noexcept {
  if (this != &other) {
    close_handle();
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, -1);
    folders_ = std::move(other.folders_);
  }
  return *this;
}

BaseFolder::~BaseFolder() { close_handle(); }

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

} // namespace platform
