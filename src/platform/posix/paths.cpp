// Paths as text, and the working folder: file names are bytes here.

#include "platform/files.h"

#include <new>
#include <string_view>
#include <system_error>

namespace platform {

Path resolved_current_directory() {
  // Memory running out is no answer about the folder: the caller may try again.
  std::error_code ec;
  Path cwd = std::filesystem::current_path(ec);
  if (ec == std::errc::not_enough_memory)
    throw std::bad_alloc();
  Path resolved = std::filesystem::canonical(cwd, ec);
  if (ec == std::errc::not_enough_memory)
    throw std::bad_alloc();
  return ec ? cwd : resolved;
}

Path path_from_native(std::string_view text) { return Path(std::string(text)); }

std::string native_from_path(const Path &path) { return path.string(); }

// File names are bytes here: UTF-8 text is used as it is.
Path path_from_text(std::string_view text, TextEncoding) { return path_from_native(text); }

std::string native_from_text(std::string_view text, TextEncoding) { return std::string(text); }

} // namespace platform
