#include "update_transaction.h"

#include <algorithm>
#include <set>
#include <unordered_set>

using platform::ErrorKind;
using platform::Failure;
using platform::Path;
using platform::SystemError;

const char *const JOURNAL_FILE_NAME = ".updater_journal";
const char *const LOCK_FILE_NAME = ".updater_lock";
const char *const BACKUP_FOLDER_NAME = ".updater_backup";
const char *const PACKAGE_FOLDER_NAME = "files_to_update";
const char *const LOG_FILE_NAME = "updater.log";
const char *const OLDER_LOG_FILE_NAME = "updater.log.1";
const char *const REBOOT_MARKER_NAME = ".need_reboot";
const char *const DONE_PACKAGE_NAME = ".updater_done";

namespace {

// Version 2 adds the "version" line, the "text utf-8" line and the new file's
// identity on each move line. A version 1 journal, left by an older updater, is still read: its
// update brings no version text, so finishing it reports the version as
// "new", and its moves are known as done by their sources gone from the
// package.
const char JOURNAL_HEADER[] = "norvo-updater-journal 2";
const char JOURNAL_HEADER_1[] = "norvo-updater-journal 1";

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
// Follows the version line when the entries are UTF-8 text.
const char JOURNAL_UTF8[] = "text utf-8";

using platform::TextEncoding;

std::string quoted(const Path &path) { return "\"" + platform::native_from_path(path) + "\""; }

/// The entry as a path with "." steps and doubled separators folded away.
Path relative_path_of(std::string_view entry, TextEncoding encoding) {
  Path relative = platform::path_from_text(entry, encoding).lexically_normal();
  if (!relative.empty() && relative.filename().empty())
    relative = relative.parent_path(); // a trailing separator
  return relative;
}

/// Creates `root` and every missing folder of `relative` below it.
Failure create_missing_folders(const Path &root, const Path &relative) {
  Path folder = root;
  auto create = [&folder]() -> Failure {
    if (auto failure = platform::create_directory(folder);
        failure && !platform::is_directory(folder))
      return failure;
    return std::nullopt;
  };
  if (auto failure = create())
    return failure;
  for (const Path &step : relative) {
    folder /= step;
    if (auto failure = create())
      return failure;
  }
  return std::nullopt;
}

/// The folder `levels[i]` steps above `path`, for each i, found in one walk
/// up: stepping up afresh for each level takes minutes for an entry nested a
/// thousand folders deep. Kept as text, as a path holds each of its steps.
std::vector<Path::string_type> folders_above(const Path &path, const std::vector<int> &levels) {
  const int deepest = levels.empty() ? 0 : *std::max_element(levels.begin(), levels.end());
  std::vector<Path::string_type> above{path.native()}; // above[i]: i steps up
  Path folder = path;
  for (int step = 1; step <= deepest; ++step) {
    Path parent = folder.parent_path();
    if (parent.native() == folder.native())
      break; // the root: every step further up stays there
    above.push_back(parent.native());
    folder = std::move(parent);
  }
  std::vector<Path::string_type> folders;
  folders.reserve(levels.size());
  for (int level : levels)
    folders.push_back(above[std::min(static_cast<size_t>(std::max(level, 0)), above.size() - 1)]);
  return folders;
}

/// Moves a file back from the installation into the package.
Failure put_back(const Path &installed, const Path &packaged, const Path &package,
                 const Path &relative) {
  // Something has taken the source's place since the check: leave both and
  // say so rather than replace it.
  if (platform::exists(packaged))
    return SystemError{ErrorKind::already_exists, "both " + quoted(installed) + " and " +
                                                      quoted(packaged) +
                                                      " are there; neither is removed"};
  if (auto failure = create_missing_folders(package.parent_path(),
                                            package.filename() / relative.parent_path()))
    return failure;
  return platform::move_replace(installed, packaged);
}

} // namespace

std::optional<std::string> refusal_reason(std::string_view entry, TextEncoding encoding) {
  if (entry.find('\0') != std::string_view::npos)
    return "holds a NUL byte";
  Path path = platform::path_from_text(entry, encoding);
  if (path.empty() && !entry.empty())
    return "is not valid text in the list's encoding";
  if (path.has_root_name() || path.has_root_directory())
    return "is not a relative path: it names a drive or a root";
  for (const Path &step : path)
    if (step == "..")
      return "climbs out of its folder through \"..\"";
  Path relative = relative_path_of(entry, encoding);
  if (relative.empty() || relative == ".")
    return "names no file";
  for (const Path &step : relative)
    if (auto reason = platform::name_refusal(step))
      return *reason;
  const Path::string_type first = platform::name_key(*relative.begin());
  for (const char *own :
       {JOURNAL_FILE_NAME, LOCK_FILE_NAME, BACKUP_FOLDER_NAME, PACKAGE_FOLDER_NAME, LOG_FILE_NAME,
        OLDER_LOG_FILE_NAME, REBOOT_MARKER_NAME, DONE_PACKAGE_NAME}) {
    const Path::string_type name = platform::name_key(own);
    if (first == name || (own == JOURNAL_FILE_NAME && first.rfind(name, 0) == 0))
      return "names a working file of the updater";
  }
  return std::nullopt;
}

namespace {

/// The text of each folder that holds `relative`, outermost first.
std::vector<Path::string_type> enclosing_folders(const Path &relative) {
  std::vector<Path::string_type> folders;
  const Path::string_type &text = relative.native();
  for (size_t at = text.find(Path::preferred_separator); at != Path::string_type::npos;
       at = text.find(Path::preferred_separator, at + 1))
    folders.push_back(text.substr(0, at));
  return folders;
}

} // namespace

std::optional<std::string> UpdateTransaction::link_reason(const Path &relative) {
  const Path::string_type &text = relative.native();
  for (size_t at = text.find(Path::preferred_separator); at != Path::string_type::npos;
       at = text.find(Path::preferred_separator, at + 1)) {
    Path::string_type folder = text.substr(0, at);
    if (linkless_folders_.count(folder))
      continue;
    // A link on the way would take the move, or the kept original, to
    // wherever it points.
    if (platform::is_link(paths_.base / folder) || platform::is_link(paths_.package / folder))
      return "passes through the link \"" + platform::native_from_path(Path(folder)) + "\"";
    linkless_folders_.insert(std::move(folder));
  }
  return std::nullopt;
}

std::optional<std::string> UpdateTransaction::overlap_reason(const Path &relative) {
  const Path::string_type key = platform::name_key(relative);
  if (entry_keys_.count(key))
    return "is listed twice";
  if (folder_keys_.count(key))
    return "is a folder that holds an earlier entry";
  const std::vector<Path::string_type> folders = enclosing_folders(Path(key));
  for (const Path::string_type &folder : folders)
    if (entry_keys_.count(folder))
      return "lies inside the earlier entry \"" + platform::native_from_path(Path(folder)) + "\"";
  entry_keys_.insert(key);
  folder_keys_.insert(folders.begin(), folders.end());
  return std::nullopt;
}

Failure UpdateTransaction::begin(const std::vector<std::string> &entries, std::string version,
                                 TextEncoding encoding) {
  moves_.clear();
  version_ = std::move(version);
  encoding_ = encoding;
  // A backup folder left here belongs to an update that was done: nothing
  // needs it, and its names would be taken for this update's. Until it is
  // gone, nothing is planned, so a roll-back has nothing to undo.
  if (auto failure = platform::remove_tree(paths_.backup))
    return failure;
  if (auto failure = platform::remove_tree(paths_.done_package))
    return failure;
  if (platform::is_link(paths_.package))
    return SystemError{ErrorKind::invalid_input,
                       "the update folder " + quoted(paths_.package) + " is a link"};
  moves_.reserve(entries.size());
  // As text: a path holds each of its steps, and a deep entry plans as many
  // folders as it has steps. Entries are normalized, so equal text is an equal path.
  std::set<Path::string_type> planned_folders;
  entry_keys_.clear();
  folder_keys_.clear();
  linkless_folders_.clear();
  for (const std::string &entry : entries) {
    PlannedMove move;
    move.entry = entry;
    auto named = [&] {
      return "the entry \"" + platform::native_from_text(entry, encoding) + "\" ";
    };
    if (auto reason = refusal_reason(entry, encoding)) {
      move.refusal = named() + *reason;
    } else if (auto overlap = overlap_reason(relative_path_of(entry, encoding))) {
      // One entry inside another cannot be undone on its own.
      move.refusal = named() + *overlap;
    } else if (auto link = link_reason(relative_path_of(entry, encoding))) {
      move.refusal = named() + *link;
    } else {
      move.relative = relative_path_of(entry, encoding);
      const Path source = paths_.package / move.relative;
      // What marks the new file as this update's own once it is installed.
      if (auto identity = platform::identity_of(source)) {
        move.movable = true;
        move.identity = std::move(*identity);
      } else {
        move.movable = platform::exists(source);
      }
      move.replaces = platform::exists(paths_.base / move.relative);
    }
    if (move.movable && !move.replaces) {
      // The parent folders that are missing now, outermost first.
      int levels = 0;
      for (Path folder = move.relative.parent_path(); !folder.empty();
           folder = folder.parent_path()) {
        ++levels;
        if (planned_folders.count(folder.native()) || platform::exists(paths_.base / folder))
          break;
        planned_folders.insert(folder.native());
        move.new_levels.insert(move.new_levels.begin(), levels);
      }
    }
    moves_.push_back(std::move(move));
  }
  committed_ = false;
  if (auto failure = write_journal())
    return failure;
  journaled_ = true;
  return platform::create_directory(paths_.backup);
}

Failure UpdateTransaction::apply(size_t index) {
  const PlannedMove &move = moves_[index];
  if (!move.refusal.empty())
    return SystemError{ErrorKind::invalid_input, move.refusal};
  Path source = paths_.package / move.relative;
  Path destination = paths_.base / move.relative;
  if (!move.movable)
    return SystemError{ErrorKind::not_found, quoted(source) + " is not in the update package"};

  if (move.replaces) {
    if (platform::is_directory(destination))
      return SystemError{ErrorKind::already_exists,
                         "the folder " + quoted(destination) +
                             " is already installed; a folder is never replaced or merged"};
    if (auto failure = platform::move_replace(destination, kept_path(index)))
      return failure;
  } else if (platform::exists(destination)) {
    return SystemError{ErrorKind::already_exists,
                       quoted(destination) + " appeared while the update was running"};
  }

  for (const Path::string_type &text : folders_above(destination, move.new_levels)) {
    const Path folder(text);
    if (auto failure = platform::create_directory(folder);
        failure && !platform::is_directory(folder))
      return failure;
  }
  return platform::move_replace(source, destination);
}

bool UpdateTransaction::package_consumed(
    const std::optional<std::vector<std::string>> &listed) const {
  if (!listed || listed->size() != moves_.size())
    return false;
  for (size_t i = 0; i < moves_.size(); ++i)
    if ((*listed)[i] != moves_[i].entry)
      return false;
  bool any = false;
  for (const PlannedMove &move : moves_) {
    if (!move.movable)
      continue;
    if (platform::exists(paths_.package / move.relative))
      return false;
    any = true;
  }
  return any;
}

Path UpdateTransaction::kept_path(size_t index) const {
  return paths_.backup / std::to_string(index);
}

Failure UpdateTransaction::commit() {
  // Every move must be on disk before the mark that they are all done.
  if (auto failure = platform::sync_file_system(paths_.base))
    return failure;
  committed_ = true;
  if (auto failure = write_journal()) {
    committed_ = false;
    return failure;
  }
  // What is left of the package is put out of the way at once, so that a
  // package staged after this can never be taken for it. Where that fails,
  // the clean-up removes it in place.
  platform::move_replace(paths_.package, paths_.done_package);
  return std::nullopt;
}

Failure UpdateTransaction::discard_package() { return platform::remove_tree(paths_.done_package); }

Failure UpdateTransaction::discard_backup() { return platform::remove_tree(paths_.backup); }

Failure UpdateTransaction::forget() {
  if (auto failure = platform::remove_entry(paths_.journal);
      failure && failure->kind != ErrorKind::not_found)
    return failure;
  return std::nullopt;
}

bool UpdateTransaction::moved_in(size_t index) const {
  const PlannedMove &move = moves_[index];
  const Path destination = paths_.base / move.relative;
  if (!move.identity.empty()) {
    const auto identity = platform::identity_of(destination);
    return identity && *identity == move.identity;
  }
  // An older journal, or a file whose identity could not be read: its move
  // happened when its source is gone from the package.
  return platform::exists(destination) && !platform::exists(paths_.package / move.relative);
}

void UpdateTransaction::undo(size_t index, RollBack &report) const {
  const PlannedMove &move = moves_[index];
  if (!move.movable)
    return;
  const Path source = paths_.package / move.relative;
  const Path destination = paths_.base / move.relative;
  const bool ours = moved_in(index);
  if (!move.replaces) {
    // Nothing was there before: only the file this entry moved in goes.
    if (ours) {
      if (auto failure = set_aside(index, destination, source))
        report.failures.push_back(*failure);
    } else if (platform::exists(destination)) {
      report.foreign.push_back(destination);
    }
    return;
  }
  // The kept original is the mark that this entry was started.
  const Path kept = kept_path(index);
  if (!platform::exists(kept)) {
    if (ours)
      report.failures.push_back(SystemError{
          ErrorKind::not_found, "the original of " + quoted(destination) + " is missing from " +
                                    quoted(paths_.backup) + "; the new file stays in its place"});
    else if (!platform::exists(destination))
      report.failures.push_back(SystemError{
          ErrorKind::not_found, "the original of " + quoted(destination) + " is missing"});
    return;
  }
  if (ours) {
    if (auto failure = set_aside(index, destination, source)) {
      report.failures.push_back(*failure);
      return;
    }
  } else if (platform::exists(destination)) {
    // Putting the original back would replace a file the update never had.
    report.foreign.push_back(destination);
    report.failures.push_back(SystemError{
        ErrorKind::already_exists, quoted(destination) + " was not put there by the update; its " +
                                       "original stays in " + quoted(kept)});
    return;
  }
  if (auto failure = platform::move_replace(kept, destination))
    report.failures.push_back(*failure);
}

Failure UpdateTransaction::set_aside(size_t index, const Path &installed,
                                     const Path &packaged) const {
  // The package was staged anew since: this update's file goes with the
  // kept originals instead, and the new package stays as it is.
  if (platform::exists(packaged))
    return platform::move_replace(installed, kept_path(index) += ".new");
  return put_back(installed, packaged, paths_.package, moves_[index].relative);
}

UpdateTransaction::RollBack UpdateTransaction::roll_back() {
  RollBack report;
  for (size_t index = moves_.size(); index-- > 0;) {
    const PlannedMove &move = moves_[index];
    undo(index, report);
    // Folders that this run created go too, innermost first; one that is
    // not empty (or already gone) stays as it is.
    const auto folders = folders_above(paths_.base / move.relative, move.new_levels);
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
      platform::remove_empty_directory(Path(*folder));
  }
  if (!report.restored())
    return report; // keep the journal and every kept original for next time
  if (auto failure = discard_backup())
    report.failures.push_back(*failure);
  else if (auto failure = forget())
    report.failures.push_back(*failure);
  moves_.clear();
  return report;
}

Failure UpdateTransaction::write_journal() const {
  std::string text = JOURNAL_HEADER;
  text += committed_ ? "\nstate committed\n" : "\nstate open\n";
  text += "version " + journal_line_of(version_) + "\n";
  if (encoding_ == TextEncoding::utf8)
    text += std::string(JOURNAL_UTF8) + "\n";
  for (const PlannedMove &move : moves_) {
    text += "move ";
    text += move.movable ? '1' : '0';
    text += move.replaces ? '1' : '0';
    text += ' ';
    text += move.identity.empty() ? "-" : move.identity;
    text += ' ';
    text += move.entry;
    text += '\n';
    for (int levels : move.new_levels)
      text += "mkdir " + std::to_string(levels) + "\n";
  }
  return platform::write_file_durably(paths_.journal, text);
}

std::optional<UpdateTransaction> UpdateTransaction::load(const Paths &paths, Failure &failure) {
  std::string text;
  if ((failure = platform::read_file(paths.journal, text)))
    return std::nullopt;
  UpdateTransaction transaction(paths);
  transaction.journaled_ = true;
  bool header_seen = false, state_seen = false;
  bool version_2 = false;   // identities on the move lines
  bool version_due = false; // the version line comes right after the state
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      break; // a journal is written whole, so it always ends with a line break
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!header_seen && (line == JOURNAL_HEADER || line == JOURNAL_HEADER_1)) {
      header_seen = true;
      version_2 = version_due = line == JOURNAL_HEADER;
    } else if (header_seen && !state_seen && (line == "state open" || line == "state committed")) {
      state_seen = true;
      transaction.committed_ = line == "state committed";
    } else if (state_seen && version_due && line.substr(0, 8) == "version ") {
      std::optional<std::string> version = text_of_journal_line(line.substr(8));
      if (!version)
        break;
      transaction.version_ = std::move(*version);
      version_due = false;
    } else if (state_seen && !version_due && transaction.moves_.empty() && line == JOURNAL_UTF8) {
      transaction.encoding_ = TextEncoding::utf8;
    } else if (state_seen && !version_due && line.size() >= 8 && line.substr(0, 5) == "move " &&
               line[7] == ' ') {
      PlannedMove move;
      std::string_view rest = line.substr(8);
      if (version_2) {
        const size_t blank = rest.find(' ');
        if (blank == std::string_view::npos || blank == 0) {
          header_seen = false;
          break;
        }
        if (rest.substr(0, blank) != "-")
          move.identity = std::string(rest.substr(0, blank));
        rest.remove_prefix(blank + 1);
      }
      move.entry = std::string(rest);
      move.movable = line[5] == '1' && !refusal_reason(move.entry, transaction.encoding_);
      if (!move.movable)
        move.refusal = "refused";
      move.replaces = line[6] == '1';
      if (move.movable)
        move.relative = relative_path_of(move.entry, transaction.encoding_);
      transaction.moves_.push_back(std::move(move));
    } else if (state_seen && !transaction.moves_.empty() && line.substr(0, 6) == "mkdir ") {
      int levels = std::atoi(std::string(line.substr(6)).c_str());
      if (levels <= 0)
        break;
      transaction.moves_.back().new_levels.push_back(levels);
    } else {
      header_seen = false;
      break;
    }
  }
  if (!header_seen || !state_seen || version_due || start != text.size()) {
    failure = SystemError{ErrorKind::invalid_input,
                          "the update journal " + quoted(paths.journal) + " is not readable"};
    return std::nullopt;
  }
  return transaction;
}
