#pragma once

#include "platform/error.h"
#include "platform/files.h"

#include <cstdint>
#include <string_view>

namespace platform {

/// The system's usual line ending: "\r\n" on Windows, "\n" elsewhere.
extern const std::string_view line_ending;

/// A file opened for appending; each write goes straight to the system. Not
/// inherited by the programs that this process starts.
class AppendFile {
public:
  AppendFile() = default;
  AppendFile(AppendFile &&other) noexcept;
  AppendFile &operator=(AppendFile &&other) noexcept;
  AppendFile(const AppendFile &) = delete;
  AppendFile &operator=(const AppendFile &) = delete;
  ~AppendFile();

  /// Opens `path` for appending, creating it when missing.
  Failure open(const Path &path);
  bool is_open() const { return handle_ != -1; }
  Failure write(std::string_view bytes);

private:
  void close();

  Path path_;
  std::intptr_t handle_ = -1; // a file descriptor, or a HANDLE on Windows
};

/// Writes bytes unchanged to the standard error stream.
void write_stderr(std::string_view bytes);

} // namespace platform
