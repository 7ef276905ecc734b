#include "run_log.h"

#include "platform/clock.h"
#include "run_records.h"

#include <algorithm>
#include <utility>

namespace {

using namespace records;

/// Whether a character is one that a terminal or an editor acts on rather
/// than shows: the C0 and C1 controls, DEL, and the marks, embeddings,
/// overrides and isolates that turn the direction of the text around them.
bool acts_on_display(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x61c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

/// How many bytes the character at the start of `rest` takes: 1 for a byte
/// that starts no valid character, which is then shown alone.
std::size_t character_length(std::string_view rest) {
  if (static_cast<unsigned char>(rest[0]) < 0x80)
    return 1;
  const std::size_t length = platform::decode_character(rest).length;
  return length == 0 ? 1 : length;
}

void append_escaped(std::string &shown, std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  for (char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    shown += "\\x";
    shown += digits[byte >> 4];
    shown += digits[byte & 0xf];
  }
}

void append_shown(std::string &shown, std::string_view text, bool keep_line_breaks) {
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown += c;
      ++at;
    } else if (keep_line_breaks && (c == '\n' || c == '\r')) {
      // "\r\n" stays; a lone "\r" would send the cursor back over the line.
      shown += c == '\r' && (at + 1 == text.size() || text[at + 1] != '\n') ? '\n' : c;
      ++at;
    } else if (byte < 0x80) {
      append_escaped(shown, text.substr(at, 1));
      ++at;
    } else {
      const platform::Character character = platform::decode_character(text.substr(at));
      const std::size_t length = character.length == 0 ? 1 : character.length;
      if (character.length == 0 || acts_on_display(character.code_point))
        append_escaped(shown, text.substr(at, length));
      else
        shown.append(text, at, length);
      at += length;
    }
  }
}

bool shows_as_it_is(std::string_view text, bool keep_line_breaks) {
  return std::all_of(text.begin(), text.end(), [keep_line_breaks](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 0x20 && byte < 0x7f) || (keep_line_breaks && c == '\n');
  });
}

} // namespace

std::string shown_text(std::string_view text, bool keep_line_breaks, std::size_t bound) {
  if (text.size() <= bound && shows_as_it_is(text, keep_line_breaks))
    return std::string(text);
  std::string shown;
  if (text.size() <= bound) {
    shown.reserve(text.size() + 16);
    append_shown(shown, text, keep_line_breaks);
    return shown;
  }
  // The first and the last half of the bound, cut between characters.
  const std::size_t half = bound / 2;
  std::size_t head_end = 0;
  std::size_t at = 0;
  while (at < text.size() - half) {
    at += character_length(text.substr(at));
    if (at <= half)
      head_end = at;
  }
  shown.reserve(bound + 64);
  append_shown(shown, text.substr(0, head_end), keep_line_breaks);
  shown += filled(TEXT_CUT, text.size());
  append_shown(shown, text.substr(at), keep_line_breaks);
  return shown;
}

std::string with_line_ending(std::string_view text, std::string_view line_ending) {
  std::string converted;
  converted.reserve(text.size() + line_ending.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
      converted += line_ending;
    else
      converted += text[i];
  }
  converted += line_ending;
  return converted;
}

std::string format_record(std::string_view timestamp, std::string_view message) {
  std::string line;
  line.reserve(timestamp.size() + 3 + message.size());
  line.append(timestamp).append(" | ").append(message);
  return line;
}

namespace {

/// Opens `file` of `folder` into `opened`; the failure, if any.
platform::Failure open_into(platform::AppendFile &opened, platform::BaseFolder &folder,
                            const platform::Path &file) {
  opened = platform::AppendFile();
  platform::Result<platform::AppendFile> result = folder.open_for_appending(file);
  if (!result)
    return result.failure();
  opened = std::move(*result);
  return std::nullopt;
}

} // namespace

RunLog::Opening RunLog::open(platform::BaseFolder &folder, const platform::Path &file,
                             const platform::Path &older, std::uint64_t bound) {
  Opening opening;
  opening.failure = open_into(file_, folder, file);
  end_found_ = end();
  // The bound is looked at only here, so a run never leaves its records
  // split between the two files.
  if (!opening.failure && file_.size() > bound) {
    file_ = platform::AppendFile(); // closed: Windows renames a file more readily then
    opening.move_failure = folder.move_replace(file, older);
    opening.moved_aside = !opening.move_failure;
    found_moved_aside_ = opening.moved_aside;
    opening.failure = open_into(file_, folder, file);
  }
  file_failed_ = opening.failure.has_value();
  // A terminal shows each record as it comes; anything else takes a
  // series in blocks, where the room for one can be had.
  if (!platform::stderr_is_terminal()) {
    try {
      console_block_.reserve(CONSOLE_BLOCK);
    } catch (...) {
    }
  }
  return opening;
}

RunLog::~RunLog() { show_console_block(); }

std::optional<bool> RunLog::found_holds(const platform::BaseFolder &folder,
                                        const platform::Path &file, const platform::Path &older,
                                        std::uint64_t since, std::string_view text) const {
  // The file as found, and what this run has added to it since, if it
  // stayed; read whole, as it is kept below its bound.
  if (!end_found_ || since >= *end_found_ || *end_found_ > FOUND_READ_LIMIT)
    return std::nullopt;
  const platform::Path &found = found_moved_aside_ ? older : file;
  const std::uint64_t now = found_moved_aside_ || !file_.is_open() ? 0 : file_.size();
  const std::uint64_t most = std::max(now, *end_found_) + FOUND_READ_SLACK;
  try {
    auto read = folder.read_file(found, static_cast<std::size_t>(most));
    if (!read || read->size() < *end_found_)
      return std::nullopt;
    const std::string_view written = std::string_view(*read).substr(
        static_cast<std::size_t>(since), static_cast<std::size_t>(*end_found_ - since));
    return written.find(text) != std::string_view::npos;
  } catch (const std::bad_alloc &) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> RunLog::end() const {
  // A log file holds the banner at least: 0 is a size that is not known.
  if (!file_.is_open() || file_failed_ || file_.size() == 0)
    return std::nullopt;
  return file_.size();
}

void RunLog::append_to(platform::BaseFolder &folder, const platform::Path &file) {
  file_failed_ = open_into(file_, folder, file).has_value();
}

void RunLog::write(const std::string &message) {
  output(
      with_line_ending(format_record(platform::local_timestamp(), message), platform::line_ending));
}

void RunLog::output(std::string_view record) noexcept {
  // What this record sets off (a failure to write the file) is no series.
  const bool in_series = std::exchange(in_series_, false);
  platform::Failure failure;
  if (file_.is_open() && !file_failed_) {
    try {
      failure = file_.write(record);
    } catch (...) {
      // The write failed, and memory ran out as it was told why.
      failure = platform::SystemError{platform::ErrorKind::other, WRITE_FAILED.text()};
    }
    file_failed_ = failure.has_value();
  }
  if (!in_series || !keep_for_console(record)) {
    show_console_block();
    show_on_console(record);
  }
  // Said after the record that failed, which may be the banner: that stays
  // the run's first record.
  if (failure)
    warning(LOG_FILE_UNWRITABLE, failure->message);
}

void RunLog::write_cut(const char *text, const platform::SystemError *failure) noexcept {
  char record[2048];
  const std::size_t room = sizeof record - platform::line_ending.size();
  std::size_t size = 0;
  const auto append = [&](std::string_view part) {
    const std::size_t taken = std::min(part.size(), room - size);
    std::copy_n(part.data(), taken, record + size);
    size += taken;
  };
  append(platform::local_time_now().view());
  append(" | ");
  append(text);
  if (std::string_view(text).find('%') != std::string_view::npos)
    append(RECORD_CUT.text());
  if (failure) {
    append(platform::line_ending);
    append("    ");
    append(platform::kind_name(failure->kind));
    append(": ");
    static const char digits[] = "0123456789abcdef";
    for (const char c : failure->message) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte >= 0x20 && byte < 0x7f) {
        append(std::string_view(&c, 1));
      } else {
        const char escape[] = {'\\', 'x', digits[byte >> 4], digits[byte & 0xf]};
        append(std::string_view(escape, sizeof escape));
      }
    }
  }
  // The line ending always fits: the room above left it out.
  std::copy_n(platform::line_ending.data(), platform::line_ending.size(), record + size);
  size += platform::line_ending.size();
  output(std::string_view(record, size));
}

bool RunLog::keep_for_console(std::string_view record) noexcept {
  // Its room was made as the log opened: appending allocates nothing.
  if (record.size() > console_block_.capacity())
    return false;
  if (record.size() > console_block_.capacity() - console_block_.size())
    show_console_block();
  console_block_.append(record);
  ++block_records_;
  return true;
}

void RunLog::show_console_block() noexcept {
  if (block_records_ == 0)
    return;
  show_on_console(console_block_, block_records_);
  console_block_.clear();
  block_records_ = 0;
}

void RunLog::show_on_console(std::string_view records, int count) noexcept {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const milliseconds bound =
      std::max(milliseconds(0), std::chrono::ceil<milliseconds>(CONSOLE_BOUND - console_waited_));
  const auto start = bound.count() > 0 ? steady_clock::now() : steady_clock::time_point();
  const platform::ConsoleWrite written = platform::write_stderr(records, bound);
  if (bound.count() > 0)
    console_waited_ += steady_clock::now() - start;
  count_console_write(written, count);
  if (written != platform::ConsoleWrite::dropped && written != platform::ConsoleWrite::pending)
    return;
  // The run never waits for the console again: a console that took nothing
  // for the whole bound may never take anything again, and one that takes
  // the records as slowly as this would hold the moves, and the manager's
  // start, for as long as its reader pleases.
  console_waited_ = std::max(console_waited_, steady_clock::duration(CONSOLE_BOUND));
  if (std::exchange(console_noted_, true))
    return;
  write_to_file(
      fill_placeholders(bound == CONSOLE_BOUND ? CONSOLE_HELD.text() : CONSOLE_SLOW.text(),
                        {placeholder_text(static_cast<int>(CONSOLE_BOUND.count()))}));
}

void RunLog::count_console_write(platform::ConsoleWrite written, int count) noexcept {
  // A write that was not left out found the one handed on before it made.
  if (written != platform::ConsoleWrite::dropped)
    console_pending_ = 0;
  if (written == platform::ConsoleWrite::pending)
    console_pending_ = count;
  else if (written == platform::ConsoleWrite::dropped)
    console_drops_ += count;
}

void RunLog::write_to_file(const std::string &message) {
  // A failure here shows again at the next record, which says so.
  if (file_.is_open() && !file_failed_)
    file_.write(with_line_ending(format_record(platform::local_timestamp(), message),
                                 platform::line_ending));
}

void RunLog::note_console_drops() {
  show_console_block();
  // A write still being made as the run ends may never be shown whole.
  if (console_pending_ > 0 && platform::stderr_write_pending())
    console_drops_ += std::exchange(console_pending_, 0);
  if (console_drops_ > 0)
    write_to_file(fill_placeholders(CONSOLE_DROPS.text(), {placeholder_text(console_drops_)}));
}
