#pragma once

#include "message.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/output.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

/// The most bytes of a text argument, and of an error's details, that a
/// record shows before it cuts the text.
constexpr std::size_t TEXT_BOUND = 4096;
constexpr std::size_t DETAILS_BOUND = 8192;

/// `text` as a record shows it. Text comes from files (entries, the version,
/// names in a system's message), and a terminal or an editor must show it
/// as what it is: every control character, a character that turns the
/// direction of the text, and every byte that starts no valid character is
/// written as a visible escape ("\x1b", "\x00"); the rest stays as it is.
/// With `keep_line_breaks`, line breaks stay line breaks (a lone carriage
/// return becomes a line feed). A text longer than `bound` keeps its first
/// and last parts, with the cut and the whole size said between them.
std::string shown_text(std::string_view text, bool keep_line_breaks = false,
                       std::size_t bound = TEXT_BOUND);

/// Stands an argument in for its placeholder: text as `shown_text` shows it,
/// an integer in decimal.
inline std::string placeholder_text(std::string_view text) { return shown_text(text); }
inline std::string placeholder_text(const std::string &text) { return shown_text(text); }
inline std::string placeholder_text(const char *text) { return shown_text(text); }
inline std::string placeholder_text(TextWithLineBreaks text) { return shown_text(text.text, true); }
inline std::string placeholder_text(int number) { return std::to_string(number); }

/// Turns every line break of `text` that is a bare line feed into
/// `line_ending`, and ends the text with it.
std::string with_line_ending(std::string_view text, std::string_view line_ending);

/// One line of the log: "<time stamp> | <message>".
std::string format_record(std::string_view timestamp, std::string_view message);

/// The run log: every record goes to "updater.log" and then to the console,
/// time-stamped, at once (a console that is no terminal takes a series of
/// records in blocks: see `in_series`). Levels are not shown in the lines.
class RunLog {
public:
  /// How opening the log file went.
  struct Opening {
    /// The file could not be opened: the log goes on with the console alone.
    platform::Failure failure;
    /// The file was past its bound, and its records were moved to the older file.
    bool moved_aside = false;
    /// The file was past its bound but could not be moved aside.
    platform::Failure move_failure;
  };

  /// Opens `file` of `folder` for appending. When it holds more than `bound`
  /// bytes, it first becomes `older` there (replacing the one there) and a
  /// new `file` is started, so the records of one run always stay in one
  /// file.
  Opening open(platform::BaseFolder &folder, const platform::Path &file,
               const platform::Path &older, std::uint64_t bound);

  /// How many bytes the log file holds now; nothing when no record goes to
  /// it, or the system cannot tell.
  std::optional<std::uint64_t> end() const;

  /// How many bytes the log file held as `open` found it, before it was
  /// moved aside; nothing when it could not be opened, or the system cannot
  /// tell.
  std::optional<std::uint64_t> end_found() const { return end_found_; }

  /// Whether the log file as `open` found it (`file`, or `older` where it
  /// was moved aside) holds `text` past its first `since` bytes; nothing
  /// when it cannot be read back.
  std::optional<bool> found_holds(const platform::BaseFolder &folder, const platform::Path &file,
                                  const platform::Path &older, std::uint64_t since,
                                  std::string_view text) const;

  /// Opens `file` of `folder` for appending as it is, whatever its size: for
  /// a run that adds a record to the log of another run. When it cannot be
  /// opened, the records go to the console alone, and nothing says so.
  void append_to(platform::BaseFolder &folder, const platform::Path &file);

  // A record is written whatever happens: where memory runs out as it is
  // formatted, it is formatted once more, and then written cut, its message
  // as declared with its placeholders unfilled (see `write_cut`).
  template <typename... Args>
  void info(const Message<Args...> &message, std::common_type_t<Args>... args) noexcept {
    record(message.text(), nullptr,
           [&] { return fill_placeholders(message.text(), {placeholder_text(args)...}); });
  }
  template <typename... Args>
  void warning(const Message<Args...> &message, std::common_type_t<Args>... args) noexcept {
    info(message, args...);
  }
  template <typename... Args>
  void critical(const Message<Args...> &message, std::common_type_t<Args>... args) noexcept {
    info(message, args...);
  }
  /// An error record: the message line, then the failure's kind and the
  /// system's words on the next line.
  template <typename... Args>
  void error(const Message<Args...> &message, const platform::SystemError &failure,
             std::common_type_t<Args>... args) noexcept {
    record(message.text(), &failure, [&] {
      return fill_placeholders(message.text(), {placeholder_text(args)...}) + "\n    " +
             platform::kind_name(failure.kind) + ": " +
             shown_text(failure.message, false, DETAILS_BOUND);
    });
  }

  /// A record of a long series (each move of an update). The file has it at
  /// once, as every record; a console that is no terminal has it in a block
  /// with the next ones of its series, shown before any other record and by
  /// the end of the run, so that a series costs the console one write for
  /// each `CONSOLE_BLOCK` bytes, not one for each record.
  template <typename... Args>
  void in_series(const Message<Args...> &message, std::common_type_t<Args>... args) noexcept {
    in_series_ = true;
    info(message, args...);
    in_series_ = false;
  }

  /// Writes the record of `message` cut, as where memory runs out as it is
  /// formatted: for a caller that could not make what fills it.
  template <typename... Args> void cut(const Message<Args...> &message) noexcept {
    write_cut(message.text(), nullptr);
  }

  /// After the run's last record: shows what the console still has to
  /// show; when it left records out, says in the log file how many.
  void note_console_drops();

  /// Shows what the console still has to show.
  ~RunLog();

  /// The longest that the console may hold a run, in all: its writes wait
  /// for it (a pipe that nobody reads, or that is read slowly) until they
  /// have waited this long together; from then on a record goes to the
  /// console only when it takes it at once.
  static constexpr std::chrono::milliseconds CONSOLE_BOUND{500};

  /// The most that a series keeps for a console that is no terminal.
  static constexpr std::size_t CONSOLE_BLOCK = 4096;
  /// The largest log file that `found_holds` reads back, with room for what
  /// is written to it meanwhile.
  static constexpr std::uint64_t FOUND_READ_LIMIT = 4U << 20;
  static constexpr std::uint64_t FOUND_READ_SLACK = 64U << 10;

private:
  template <typename Format>
  void record(const char *text, const platform::SystemError *failure, Format format) noexcept {
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        write(format());
        return;
      } catch (...) {
        // Nothing was written yet: memory ran out as the record was made.
      }
    }
    write_cut(text, failure);
  }
  /// Writes `message` as a record. Throws only before anything is written.
  void write(const std::string &message);
  /// Writes `records` (`count` of them) to the console, never waiting on it
  /// past the bound.
  void show_on_console(std::string_view records, int count = 1) noexcept;
  /// Counts the `count` records of a console write that went as `written`.
  void count_console_write(platform::ConsoleWrite written, int count) noexcept;
  /// Keeps `record` of a series for the console's block; false where it
  /// goes at once (a terminal, or no room made for a block).
  bool keep_for_console(std::string_view record) noexcept;
  /// Shows the records kept for the console's block.
  void show_console_block() noexcept;
  /// Writes `message` to the log file alone.
  void write_to_file(const std::string &message);
  /// Writes the record of `text` (with the details of `failure`, if any)
  /// from a buffer of its own, allocating nothing: the placeholders stay
  /// unfilled, the details are shown with every byte outside printable
  /// ASCII as an escape, and what does not fit is cut.
  void write_cut(const char *text, const platform::SystemError *failure) noexcept;
  /// Writes a whole record to the file and then the console; a failure to
  /// write the file is recorded after it.
  void output(std::string_view record) noexcept;

  platform::AppendFile file_;
  bool file_failed_ = false;
  /// How long the console's writes have taken so far, all told; once that
  /// reaches `CONSOLE_BOUND`, no write waits any more.
  std::chrono::steady_clock::duration console_waited_{};
  /// Whether the log file says why the console gets no more waits.
  bool console_noted_ = false;
  std::optional<std::uint64_t> end_found_;
  bool found_moved_aside_ = false;
  /// How many records the console did not take in time.
  int console_drops_ = 0;
  /// How many records the write handed on last holds (`ConsoleWrite::pending`)
  /// until it is known to be made: they count as left out if the run ends first.
  int console_pending_ = 0;
  /// Whether the record being written is one of a series.
  bool in_series_ = false;
  /// The records of a series kept for the console, and how many; its room
  /// is made as the log opens, where the console is no terminal.
  std::string console_block_;
  int block_records_ = 0;
};
