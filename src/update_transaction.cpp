#include "update_transaction.h"

#include <algorithm>
#include <set>

using platform::ErrorKind;
using platform::Failure;
using platform::Path;
using platform::SystemError;

const char *const JOURNAL_FILE_NAME = ".updater_journal";
const char *const BACKUP_FOLDER_NAME = ".updater_backup";

namespace {

const char JOURNAL_HEADER[] = "norvo-updater-journal 1";

std::string quoted(const Path &path) { return "\"" + platform::native_from_path(path) + "\""; }

/// The entry as a path with "." steps and doubled separators folded away.
Path relative_path_of(std::string_view entry) {
  Path relative = platform::path_from_native(entry).lexically_normal();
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
  if (platform::exists(packaged))
    return platform::remove_tree(installed); // the package still has it
  if (auto failure = create_missing_folders(package.parent_path(),
                                            package.filename() / relative.parent_path()))
    return failure;
  return platform::move_replace(installed, packaged);
}

} // namespace

std::optional<std::string> refusal_reason(std::string_view entry) {
  if (entry.find('\0') != std::string_view::npos)
    return "holds a NUL byte";
  Path path = platform::path_from_native(entry);
  if (path.has_root_name() || path.has_root_directory())
    return "is not a relative path: it names a drive or a root";
  for (const Path &step : path)
    if (step == "..")
      return "climbs out of its folder through \"..\"";
  Path relative = relative_path_of(entry);
  if (relative.empty() || relative == ".")
    return "names no file";
  Path first = *relative.begin();
  if (first == JOURNAL_FILE_NAME || first == BACKUP_FOLDER_NAME)
    return "names a working file of the updater";
  return std::nullopt;
}

Failure UpdateTransaction::begin(const std::vector<std::string> &entries) {
  moves_.clear();
  moves_.reserve(entries.size());
  // As text: a path holds each of its steps, and a deep entry plans as many
  // folders as it has steps. Entries are normalized, so equal text is an equal path.
  std::set<Path::string_type> planned_folders;
  for (const std::string &entry : entries) {
    PlannedMove move;
    move.entry = entry;
    if (!refusal_reason(entry)) {
      move.relative = relative_path_of(entry);
      move.movable = platform::exists(paths_.package / move.relative);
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
  if (auto failure = platform::create_directory(paths_.backup);
      failure && !platform::is_directory(paths_.backup))
    return failure;
  return std::nullopt;
}

Failure UpdateTransaction::apply(size_t index) {
  const PlannedMove &move = moves_[index];
  if (auto reason = refusal_reason(move.entry))
    return SystemError{ErrorKind::invalid_input, "the entry \"" + move.entry + "\" " + *reason};
  Path source = paths_.package / move.relative;
  Path destination = paths_.base / move.relative;
  if (!move.movable)
    return SystemError{ErrorKind::not_found, quoted(source) + " is not in the update package"};

  if (move.replaces) {
    if (platform::is_directory(destination))
      return SystemError{ErrorKind::already_exists,
                         "the folder " + quoted(destination) +
                             " is already installed; a folder is never replaced or merged"};
    Path kept = paths_.backup / move.relative;
    if (platform::exists(kept))
      return SystemError{ErrorKind::already_exists,
                         quoted(destination) + " was already replaced by an earlier entry"};
    if (auto failure = ensure_backup_parent(move.relative))
      return failure;
    if (auto failure = platform::move_replace(destination, kept))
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

Failure UpdateTransaction::ensure_backup_parent(const Path &relative) {
  Path parent = relative.parent_path();
  if (parent.empty() || std::find(made_backup_folders_.rbegin(), made_backup_folders_.rend(),
                                  parent) != made_backup_folders_.rend())
    return std::nullopt;
  if (auto failure = create_missing_folders(paths_.backup, parent))
    return failure;
  made_backup_folders_.push_back(parent);
  return std::nullopt;
}

Failure UpdateTransaction::commit() {
  committed_ = true;
  if (auto failure = write_journal()) {
    committed_ = false;
    return failure;
  }
  return std::nullopt;
}

Failure UpdateTransaction::discard_backup() { return platform::remove_tree(paths_.backup); }

Failure UpdateTransaction::undo(const PlannedMove &move) const {
  if (!move.movable)
    return std::nullopt;
  Path source = paths_.package / move.relative;
  Path destination = paths_.base / move.relative;
  if (move.replaces) {
    // The kept original is the mark that this entry was started.
    Path kept = paths_.backup / move.relative;
    if (!platform::exists(kept))
      return std::nullopt;
    if (platform::exists(destination))
      if (auto failure = put_back(destination, source, paths_.package, move.relative))
        return failure;
    return platform::move_replace(kept, destination);
  }
  if (platform::exists(destination) && !platform::exists(source))
    return put_back(destination, source, paths_.package, move.relative);
  return std::nullopt;
}

std::vector<SystemError> UpdateTransaction::roll_back() {
  std::vector<SystemError> failures;
  for (auto move = moves_.rbegin(); move != moves_.rend(); ++move) {
    if (auto failure = undo(*move))
      failures.push_back(*failure);
    // Folders that this run created go too, innermost first; one that is
    // not empty (or already gone) stays as it is.
    const auto folders = folders_above(paths_.base / move->relative, move->new_levels);
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
      platform::remove_entry(Path(*folder));
  }
  if (!failures.empty())
    return failures; // keep the journal and every kept original for next time
  if (auto failure = platform::remove_tree(paths_.backup))
    failures.push_back(*failure);
  else if (auto failure = platform::remove_entry(paths_.journal);
           failure && failure->kind != ErrorKind::not_found)
    failures.push_back(*failure);
  moves_.clear();
  return failures;
}

Failure UpdateTransaction::write_journal() const {
  std::string text = JOURNAL_HEADER;
  text += committed_ ? "\nstate committed\n" : "\nstate open\n";
  for (const PlannedMove &move : moves_) {
    text += "move ";
    text += move.movable ? '1' : '0';
    text += move.replaces ? '1' : '0';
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
  bool header_seen = false, state_seen = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      break; // a journal is written whole, so it always ends with a line break
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (!header_seen && line == JOURNAL_HEADER) {
      header_seen = true;
    } else if (header_seen && !state_seen && (line == "state open" || line == "state committed")) {
      state_seen = true;
      transaction.committed_ = line == "state committed";
    } else if (state_seen && line.size() >= 8 && line.substr(0, 5) == "move " && line[7] == ' ') {
      PlannedMove move;
      move.entry = std::string(line.substr(8));
      move.movable = line[5] == '1' && !refusal_reason(move.entry);
      move.replaces = line[6] == '1';
      if (move.movable)
        move.relative = relative_path_of(move.entry);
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
  if (!header_seen || !state_seen || start != text.size()) {
    failure = SystemError{ErrorKind::invalid_input,
                          "the update journal " + quoted(paths.journal) + " is not readable"};
    return std::nullopt;
  }
  return transaction;
}
