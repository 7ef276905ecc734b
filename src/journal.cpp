#include "journal.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

using platform::Path;
using platform::TextEncoding;

namespace {

/// Starts the header line; the format version follows it.
constexpr std::string_view SIGNATURE = "norvo-updater-journal ";
constexpr std::string_view UTF8_LINE = "text utf-8";
constexpr std::string_view PACKAGE_IN_PLACE_LINE = "package in place";
constexpr std::string_view END_KEY = "end ";
constexpr std::string_view LOG_KEY = "log ";

/// Each stage's word on the state line, and the first format that has it.
struct StageWord {
  std::string_view word;
  JournalState state;
  int first_format;
};
constexpr StageWord STAGE_WORDS[] = {
    {"open", JournalState::open, 1},
    {"committed", JournalState::committed, 1},
    {"reporting", JournalState::reporting, Journal::kFirstReportingVersion},
    {"reported", JournalState::reported, Journal::kFirstSealedVersion},
    {"finished", JournalState::finished, Journal::kFirstSealedVersion},
};

/// The kinds of a new file's identity, the start of its text.
constexpr std::string_view NUMBER_IDENTITY = "i:";
constexpr std::string_view CONTENTS_IDENTITY = "c:";

/// The version text on one line of the journal: "\\", "\n" and "\r" stand
/// for a backslash and the line breaks.
std::string journal_line_of(std::string_view text) {
  std::string line;
  line.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      line += "\\\\";
    else if (c == '\n')
      line += "\\n";
    else if (c == '\r')
      line += "\\r";
    else
      line += c;
  }
  return line;
}

/// The text back from `journal_line_of`; nothing when the line is not one.
std::optional<std::string> text_of_journal_line(std::string_view line) {
  std::string text;
  text.reserve(line.size());
  for (size_t at = 0; at < line.size(); ++at) {
    if (line[at] != '\\') {
      text += line[at];
      continue;
    }
    if (++at == line.size())
      return std::nullopt;
    if (line[at] == '\\')
      text += '\\';
    else if (line[at] == 'n')
      text += '\n';
    else if (line[at] == 'r')
      text += '\r';
    else
      return std::nullopt;
  }
  return text;
}

} // namespace

JournalMove &JournalMoves::add(std::string_view entry, std::string_view identity) {
  JournalMove &move = moves_.emplace_back();
  move.entry_at = append(entry);
  move.entry_size = static_cast<std::uint32_t>(entry.size());
  if (!identity.empty())
    set_identity(move, identity);
  return move;
}

void JournalMoves::take_text(std::string text) {
  moves_.clear();
  text_ = std::move(text);
}

JournalMove &JournalMoves::add_listed(std::size_t at, std::size_t size) {
  JournalMove &move = moves_.emplace_back();
  move.entry_at = static_cast<std::uint32_t>(at);
  move.entry_size = static_cast<std::uint32_t>(size);
  return move;
}

void JournalMoves::set_identity(JournalMove &move, std::string_view kind, std::string_view rest) {
  move.identity_at = append(kind, rest);
  move.identity_size = static_cast<std::uint32_t>(kind.size() + rest.size());
}

void JournalMoves::reserve(std::size_t moves, std::size_t text) {
  moves_.reserve(moves);
  text_.reserve(text_.size() + text);
}

void JournalMoves::shrink_to_fit() {
  moves_.shrink_to_fit();
  text_.shrink_to_fit();
}

void JournalMoves::clear() {
  // The room goes too: a cleared plan is not filled again.
  moves_ = std::vector<JournalMove>();
  text_ = std::string();
}

bool JournalMoves::operator==(const JournalMoves &other) const {
  return std::equal(moves_.begin(), moves_.end(), other.moves_.begin(), other.moves_.end(),
                    [&](const JournalMove &a, const JournalMove &b) {
                      return entry(a) == other.entry(b) && identity(a) == other.identity(b) &&
                             a.new_folders == b.new_folders && a.movable == b.movable &&
                             a.replaces == b.replaces && a.in_place == b.in_place;
                    });
}

std::uint32_t JournalMoves::append(std::string_view first, std::string_view second) {
  // A list and a journal are read up to bounds far below this.
  if (text_.size() + first.size() + second.size() > UINT32_MAX)
    throw std::length_error("the entries' text is too long");
  const auto at = static_cast<std::uint32_t>(text_.size());
  text_ += first;
  text_ += second;
  return at;
}

bool Journal::operator==(const Journal &other) const {
  return format == other.format && state == other.state && version == other.version &&
         encoding == other.encoding && backup == other.backup &&
         done_package == other.done_package && package_in_place == other.package_in_place &&
         log_end == other.log_end && moves == other.moves;
}

std::size_t kept_originals_per_subfolder(const Journal &journal) {
  if (journal.format < Journal::kFirstSubfoldersVersion)
    return 0;
  return journal.format < Journal::kFirstSmallSubfoldersVersion ? 1000 : 200;
}

platform::Path kept_original_path(const Journal &journal, std::size_t index) {
  const std::size_t per_folder = kept_originals_per_subfolder(journal);
  if (per_folder == 0)
    return journal.backup / std::to_string(index);
  return journal.backup / std::to_string(index / per_folder) / std::to_string(index);
}

std::string journal_end_line(std::string_view text) {
  platform::ContentFingerprint checksum;
  checksum.add(text);
  const auto lines = std::count(text.begin(), text.end(), '\n');
  return std::string(END_KEY) + std::to_string(lines) + " " + checksum.text() + "\n";
}

namespace {

/// The lines of `journal` before its moves.
std::string journal_header(const Journal &journal) {
  std::string text(SIGNATURE);
  text += std::to_string(Journal::kCurrentVersion);
  text += "\nstate ";
  for (const StageWord &stage : STAGE_WORDS)
    if (stage.state == journal.state)
      text += stage.word;
  text += '\n';
  if (journal.state == JournalState::reporting && journal.log_end) {
    text += LOG_KEY;
    text += std::to_string(*journal.log_end);
    text += '\n';
  }
  text += "version " + journal_line_of(journal.version) + "\n";
  if (journal.encoding == TextEncoding::utf8) {
    text += UTF8_LINE;
    text += '\n';
  }
  text += "backup " + platform::native_from_path(journal.backup) + "\n";
  text += "done " + platform::native_from_path(journal.done_package) + "\n";
  if (journal.package_in_place) {
    text += PACKAGE_IN_PLACE_LINE;
    text += '\n';
  }
  return text;
}

/// Where the moves' lines of `text`, a whole journal's text, start: at its
/// first line that is a move or its end line.
std::size_t moves_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size() && text.compare(at, 5, "move ") != 0 &&
         text.compare(at, END_KEY.size(), END_KEY) != 0)
    at = text.find('\n', at) + 1;
  return at;
}

/// Where the end line of `text`, a whole journal's text, starts.
std::size_t end_line_start(std::string_view text) { return text.rfind('\n', text.size() - 2) + 1; }

} // namespace

std::string journal_text(const Journal &journal) {
  // Sized first: the text of a large update's journal is as large as its
  // plan, and grown by doubling it would take up to twice that. The room
  // beyond it lets `rewrite_journal_text` write a later stage in place.
  std::size_t size = JOURNAL_TEXT_ROOM + journal.version.size() * 2 +
                     journal.backup.native().size() + journal.done_package.native().size();
  for (const JournalMove &move : journal.moves)
    size += 12 + move.identity_size + move.entry_size +
            std::size_t{10} * static_cast<std::size_t>(move.new_folders);
  std::string text;
  text.reserve(size);
  text += journal_header(journal);
  for (const JournalMove &move : journal.moves) {
    text += "move ";
    text += move.in_place ? '=' : move.movable ? '1' : '0';
    text += move.replaces ? '1' : '0';
    text += ' ';
    text += move.identity_size == 0 ? "-" : journal.moves.identity(move);
    text += ' ';
    text += journal.moves.entry(move);
    text += '\n';
    // One line a folder, as older updaters wrote and read them.
    for (int levels = move.new_folders; levels > 0; --levels)
      text += "mkdir " + std::to_string(levels) + "\n";
  }
  text += journal_end_line(text);
  return text;
}

void rewrite_journal_text(std::string &text, const Journal &journal) {
  const std::string header = journal_header(journal);
  text.replace(0, moves_start(text), header);
  const std::size_t end_at = end_line_start(text);
  const std::string end = journal_end_line(std::string_view(text).substr(0, end_at));
  text.erase(end_at);
  text += end;
}

JournalEnds journal_ends(std::string_view text) {
  const std::size_t moves_at = moves_start(text), end_at = end_line_start(text);
  return {std::string(text.substr(0, moves_at)), std::string(text.substr(end_at))};
}

void restore_journal_ends(std::string &text, const JournalEnds &ends) {
  text.replace(0, moves_start(text), ends.header);
  text.replace(end_line_start(text), std::string::npos, ends.end_line);
}

namespace {

// The journal is text, one item a line, every line ended by a line feed. A
// run writes version 6, in this order:
//
//   header    "norvo-updater-journal 6"
//   state     "state " STAGE       how far the update has come: "open" (the
//                                  moves may be under way), "committed" (all
//                                  in place), "reported" (its success record
//                                  written), "finished" (its run ended; what
//                                  is left is removed without a record)
//   version   "version " TEXT      the version the update brings, "\\", "\n" and
//                                  "\r" standing for a backslash and line breaks
//   [text]    "text utf-8"         the entries are UTF-8 text; without it, text
//                                  in the system's encoding
//   backup    "backup " NAME       where the kept originals go
//   done      "done " NAME         where a finished package goes
//   [package] "package in place"   the finished package could not be moved
//                                  to its NAME: what is left of it stays at
//                                  the package folder, and is this update's
//   then for each entry, in list order:
//   move      "move " M R " " ID " " ENTRY
//                                  M: 1 when the entry may be moved, else 0;
//                                  "=" when its package file is the installed
//                                  file itself (a hard link): it is in place,
//                                  and nothing of it moves, nor moves back;
//                                  R: 1 when it replaces an installed file;
//                                  ID: how the new file is known on disk (see
//                                  below), "-" when it cannot be; ENTRY: the
//                                  rest of the line, as listed
//   mkdir*    "mkdir " LEVELS      a folder that the move creates, LEVELS steps
//                                  above the entry, outermost first: one line
//                                  for each, from the move's count of new
//                                  folders down to 1
//   end       "end " LINES " " SUM the count of the lines before it, and the
//                                  size and 64-bit FNV-1a hash of their bytes
//                                  ("<size>-<16 hex digits>"); always the
//                                  last line
//
// A reader takes the lines in that order and is more lenient only where
// older updaters wrote less: the header names one digit, from the oldest
// supported version to the current one; "text utf-8", "backup" and "done"
// may each be missing (the working folders then have their usual names); a
// "mkdir" line counts 1 to 999999999 levels, stands only after a move, and
// names no more levels than its entry has separators ("/" or "\\"), the
// move's count being the largest that its lines name.
//
// ID is one of two kinds, each compared only with its own kind:
//   "i:" NUMBER   the file's number with its size and time of last change,
//                 as `BaseFolder::identity_of` gives it, on a volume that keeps
//                 numbers through renames and mounts (ext4, NTFS...): nothing
//                 is read, and a file that another program wrote or rewrote
//                 has another number or time;
//   "c:" CONTENTS its size and a fingerprint of its bytes, read once as the
//                 update is planned, on any other volume (FAT, exFAT, FUSE,
//                 shares, a kind the system cannot tell). There a number may
//                 change at the move into another folder or at the next mount,
//                 and FAT's times are local, at 2 s: only the bytes survive a
//                 rename, a remount and a time-zone change. A file with the
//                 update's bytes is the update's own, unless those bytes are
//                 still in the package, where the move never took them from.
// Either kind has at least one character after its "i:" or "c:".
//
// NAME is the usual name of its folder (".updater_backup", ".updater_done"),
// or that name with "." and a number appended; nothing else, as the clean-up
// removes what it names.
//
// The journal is written to a new file, flushed and renamed over the old one,
// so a whole one is always there; only storage that loses or changes bytes
// (a driver that ignores flushes, a failing disk) makes one that is not. Its
// end line is the proof: a text cut at any point, or with any one byte
// changed, fails it, and is taken as unreadable, never as an update in
// another state. FNV-1a changes its state with every byte, and each of its
// steps maps states one to one, so one changed byte always changes the sum.
//
// The original that entry N (counted from 0) replaces is kept in the backup
// folder, at "N / 200" "/" N: a subfolder for each two hundred entries, made
// as the first original of its two hundred is kept, after the journal is on
// disk.
//
// Older versions, still read:
// - Version 6 has the same lines without the stage "reporting" and its log
//   line.
// - Version 5 has the same lines without the end line, the stages past
//   "committed", the package line and the moves in place ("=").
// - Version 4 has the lines of version 5, and keeps a subfolder for each
//   thousand entries ("N / 1000" "/" N).
// - Version 3 has the lines of version 4, and keeps every original at N in
//   the backup folder itself; versions 1 and 2 do too.
// - Version 2 has the ID without its kind, always a number: it is read as
//   "i:".
// - Version 1, written by older updaters, has no version line and no ID on
//   its move lines: it is still read, its version reported as "new" and its
//   moves known as done by their sources gone from the package.
// Any other header (a newer updater's journal) or any line out of this
// grammar makes the journal unreadable, and the run then leaves the
// installation alone. Each parser below reads one kind of line and gives
// nothing for anything else.

/// The lines of a journal, or nothing when it does not end with a line
/// break: a journal is written whole, so a complete one always does.
std::optional<std::vector<std::string_view>> journal_lines(std::string_view text) {
  if (!text.empty() && text.back() != '\n')
    return std::nullopt;
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

/// The format version that the header line `line` names, when it is one
/// that this updater reads.
std::optional<int> parse_header(std::string_view line) {
  if (line.substr(0, SIGNATURE.size()) != SIGNATURE)
    return std::nullopt;
  // One digit: every version so far has one.
  const std::string_view number = line.substr(SIGNATURE.size());
  if (number.size() != 1 || number[0] < '0' + Journal::kOldestSupportedVersion ||
      number[0] > '0' + Journal::kCurrentVersion)
    return std::nullopt;
  return number[0] - '0';
}

std::optional<JournalState> parse_state(std::string_view line, int format) {
  if (line.substr(0, 6) != "state ")
    return std::nullopt;
  for (const StageWord &stage : STAGE_WORDS)
    if (line.substr(6) == stage.word && format >= stage.first_format)
      return stage.state;
  return std::nullopt;
}

/// The lines of `lines` that the end line, their last, proves whole: all but
/// it. Nothing when there is no end line, or it does not match `text`.
std::optional<std::vector<std::string_view>> sealed_lines(std::vector<std::string_view> lines,
                                                          std::string_view text) {
  if (lines.empty() || lines.back().substr(0, END_KEY.size()) != END_KEY)
    return std::nullopt;
  const std::string_view end = lines.back();
  const std::string_view sealed = text.substr(0, text.size() - end.size() - 1);
  const std::string expected = journal_end_line(sealed);
  if (expected.size() != end.size() + 1 || expected.compare(0, end.size(), end) != 0)
    return std::nullopt;
  lines.pop_back();
  return lines;
}

/// The byte count of a log line; nothing when it is no count that fits.
std::optional<std::uint64_t> parse_log_end(std::string_view line) {
  const std::string_view digits = line.substr(LOG_KEY.size());
  // Twenty digits may pass the largest count: nineteen always fit.
  if (digits.empty() || digits.size() > 19)
    return std::nullopt;
  std::uint64_t bytes = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    bytes = bytes * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return bytes;
}

std::optional<std::string> parse_version(std::string_view line) {
  if (line.substr(0, 8) != "version ")
    return std::nullopt;
  return text_of_journal_line(line.substr(8));
}

/// Whether `name` is `usual`, or `usual` with a number appended.
bool is_working_name(const std::string &name, const Path &usual) {
  const std::string prefix = platform::native_from_path(usual);
  if (name == prefix)
    return true;
  if (name.size() <= prefix.size() + 1 || name.compare(0, prefix.size(), prefix) != 0 ||
      name[prefix.size()] != '.')
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()) + 1, name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

/// The name for the working folder `usual` that `line` gives after `key`;
/// nothing when it is no such line.
std::optional<Path> parse_working_name(std::string_view line, std::string_view key,
                                       const Path &usual) {
  if (line.substr(0, key.size()) != key)
    return std::nullopt;
  const std::string name(line.substr(key.size()));
  if (!is_working_name(name, usual))
    return std::nullopt;
  return platform::path_from_native(name);
}

/// A move line's parts: its flags, and its identity's kind and the rest of
/// the identity (both empty when unknown), and its entry, in the line.
struct MoveLine {
  JournalMove flags;
  std::string_view kind, identity, entry;
};

std::optional<MoveLine> parse_move(std::string_view line, int format) {
  if (line.size() < 8 || line.substr(0, 5) != "move " || line[7] != ' ')
    return std::nullopt;
  const auto flag = [](char c) { return c == '0' || c == '1'; };
  const bool in_place = line[5] == '=' && format >= Journal::kFirstSealedVersion;
  if (!(flag(line[5]) || in_place) || !flag(line[6]))
    return std::nullopt;
  MoveLine move;
  move.flags.movable = line[5] == '1' || in_place;
  move.flags.in_place = in_place;
  move.flags.replaces = line[6] == '1';
  std::string_view rest = line.substr(8);
  if (format >= 2) {
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos || blank == 0)
      return std::nullopt;
    const std::string_view identity = rest.substr(0, blank);
    if (identity == "-") {
      // unknown
    } else if (format == 2) {
      move.kind = NUMBER_IDENTITY;
      move.identity = identity;
    } else if (identity.size() > 2 && (identity.substr(0, 2) == NUMBER_IDENTITY ||
                                       identity.substr(0, 2) == CONTENTS_IDENTITY)) {
      move.kind = identity.substr(0, 2);
      move.identity = identity.substr(2);
    } else {
      return std::nullopt;
    }
    rest.remove_prefix(blank + 1);
  }
  move.entry = rest;
  return move;
}

/// The count of a folder line; nothing when `line` is none.
std::optional<int> parse_mkdir(std::string_view line) {
  if (line.substr(0, 6) != "mkdir " || line.size() == 6 || line.size() > 15)
    return std::nullopt;
  int levels = 0;
  for (char c : line.substr(6)) {
    if (c < '0' || c > '9')
      return std::nullopt;
    levels = levels * 10 + (c - '0');
  }
  if (levels == 0)
    return std::nullopt;
  return levels;
}

/// How many folders `entry` may name above its file: one at most for each
/// separator, whichever of the two it is.
int folders_named(std::string_view entry) {
  return static_cast<int>(
      std::count_if(entry.begin(), entry.end(), [](char c) { return c == '/' || c == '\\'; }));
}

} // namespace

// One pass over the lines in the order that the grammar gives them, clearer
// whole than split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
std::optional<Journal> parse_journal(std::string_view text, const Path &usual_backup,
                                     const Path &usual_done) {
  auto lines = journal_lines(text);
  const auto format = lines && !lines->empty() ? parse_header(lines->front()) : std::nullopt;
  if (!format)
    return std::nullopt;
  if (*format >= Journal::kFirstSealedVersion)
    lines = sealed_lines(std::move(*lines), text);
  if (!lines || lines->size() < 2)
    return std::nullopt;
  auto line = lines->begin() + 1;
  const auto state = parse_state(*line++, *format);
  if (!state)
    return std::nullopt;
  Journal journal;
  // Room for the moves' texts that the text itself bounds, given back once
  // they are read.
  journal.moves.reserve(lines->size(), text.size());
  journal.format = *format;
  journal.state = *state;
  journal.backup = usual_backup;
  journal.done_package = usual_done;
  if (journal.state == JournalState::reporting && line != lines->end() &&
      line->substr(0, LOG_KEY.size()) == LOG_KEY) {
    journal.log_end = parse_log_end(*line++);
    if (!journal.log_end)
      return std::nullopt;
  }
  if (*format >= 2) {
    auto version = line == lines->end() ? std::nullopt : parse_version(*line++);
    if (!version)
      return std::nullopt;
    journal.version = std::move(*version);
  }
  if (line != lines->end() && *line == UTF8_LINE) {
    journal.encoding = TextEncoding::utf8;
    ++line;
  }
  if (auto name = line == lines->end() ? std::nullopt
                                       : parse_working_name(*line, "backup ", usual_backup)) {
    journal.backup = std::move(*name);
    ++line;
  }
  if (auto name =
          line == lines->end() ? std::nullopt : parse_working_name(*line, "done ", usual_done)) {
    journal.done_package = std::move(*name);
    ++line;
  }
  if (*format >= Journal::kFirstSealedVersion && line != lines->end() &&
      *line == PACKAGE_IN_PLACE_LINE) {
    journal.package_in_place = true;
    ++line;
  }
  for (; line != lines->end(); ++line) {
    if (const auto levels = journal.moves.empty() ? std::nullopt : parse_mkdir(*line)) {
      // A move makes no more folders than its entry names above it; more
      // would have a rewrite of the journal write a line for each of them.
      JournalMove &move = journal.moves.back();
      if (*levels > folders_named(journal.moves.entry(move)))
        return std::nullopt;
      move.new_folders = std::max(move.new_folders, *levels);
      continue;
    }
    const auto parsed = parse_move(*line, journal.format);
    if (!parsed)
      return std::nullopt;
    JournalMove &move = journal.moves.add(parsed->entry);
    if (!parsed->kind.empty())
      journal.moves.set_identity(move, parsed->kind, parsed->identity);
    move.movable = parsed->flags.movable;
    move.replaces = parsed->flags.replaces;
    move.in_place = parsed->flags.in_place;
  }
  journal.moves.shrink_to_fit();
  return journal;
}
