#pragma once

#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace platform {

/// The system's usual line ending: "\r\n" on Windows, "\n" elsewhere.
extern const std::string_view line_ending;

/// A file opened for appending (by `BaseFolder::open_for_appending`); each
/// write goes straight to the system. Not inherited by the programs that this
/// process starts.
class AppendFile {
public:
  AppendFile() = default;
  /// Takes over `handle`, a file open for appending; `shown` names it in the
  /// failures of its writes.
  AppendFile(SystemHandle handle, Path shown)
      : path_(std::move(shown)), handle_(std::move(handle)) {}
  AppendFile(AppendFile &&other) noexcept = default;
  AppendFile &operator=(AppendFile &&other) noexcept = default;

  bool is_open() const { return handle_.valid(); }
  /// The size of the open file in bytes; 0 when the system cannot tell.
  std::uint64_t size() const;
  Failure write(std::string_view bytes);

private:
  Path path_;
  SystemHandle handle_; // a file descriptor, or a HANDLE on Windows
};

/// How a write to the standard error stream went.
enum class ConsoleWrite {
  shown,   ///< every byte was taken
  dropped, ///< not all were taken within the bound: the stream is held (a
           ///< pipe that nobody reads, or reads slowly), and the run went on
           ///< without it
  pending, ///< (Windows) handed to the writer's thread, which had not made
           ///< the write when the bound passed: the bytes go out whole as
           ///< the stream takes them, unless the process ends first
  failed,  ///< the stream is closed or broken
};

/// Writes the log's bytes to the standard error stream: unchanged to a file
/// or a pipe; on a Windows console as the characters they stand for. Waits
/// at most about `bound` for a stream that takes nothing (a full pipe, a
/// console whose output is paused); what it has not taken by then is left
/// out, or (on Windows) taken later, without the run waiting for it. With a
/// bound of 0 it writes only what the stream takes at once.
ConsoleWrite write_stderr(std::string_view bytes, std::chrono::milliseconds bound);

/// Whether the write that `write_stderr` last handed on (`ConsoleWrite::pending`)
/// is still being made.
bool stderr_write_pending();

/// Whether the standard error stream is a terminal (on Windows, a console):
/// someone may be watching it as the run goes.
bool stderr_is_terminal();

/// One character of text in the system's default encoding (UTF-8 outside
/// Windows, the ANSI code page on Windows) that starts with a byte above
/// 0x7f: how many bytes it takes, 0 when they are no valid character there,
/// and its Unicode code point.
struct Character {
  std::size_t length = 0;
  char32_t code_point = 0;
};
Character decode_character(std::string_view text);

} // namespace platform
