#include "update_transaction.h"

#include "package.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

using platform::ErrorKind;
using platform::Failure;
using platform::Path;
using platform::SystemError;

namespace {

// The journal, written whole by `write_journal` and read by `load`. It is
// text, one item a line, every line ended by a line feed:
//
//   header    "norvo-updater-journal 3"
//   state     "state open" | "state committed"
//   version   "version " TEXT      the version the update brings, "\\", "\n" and
//                                  "\r" standing for a backslash and line breaks
//   [text]    "text utf-8"         the entries are UTF-8 text; without it, text
//                                  in the system's encoding
//   [backup]  "backup " NAME       where the kept originals go, when a leftover
//                                  holds ".updater_backup"
//   [done]    "done " NAME         where a finished package goes, likewise
//   then for each entry, in list order:
//   move      "move " M R " " ID " " ENTRY
//                                  M: 1 when the entry may be moved, else 0;
//                                  R: 1 when it replaces an installed file;
//                                  ID: how the new file is known on disk (see
//                                  below), "-" when it cannot be; ENTRY: the
//                                  rest of the line, as listed
//   mkdir*    "mkdir " LEVELS      a folder that the move creates, LEVELS steps
//                                  above the entry, outermost first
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
// A roll-back that cannot prove the file at a destination the update's own
// moves it into ".updater_set_aside" when an original must go back there, and
// leaves it in place, the journal kept, when nothing stood there before.
//
// Version 2 has the ID without its kind, always a number: it is read as "i:".
// Version 1, written by older updaters, has no version line and no ID on its
// move lines: it is still read, its version reported as "new" and its moves
// known as done by their sources gone from the package. Any other header (a
// newer updater's journal) or any line out of this grammar makes the journal
// unreadable, and the run then leaves the installation alone.
const char JOURNAL_HEADER[] = "norvo-updater-journal 3";
const char JOURNAL_HEADER_2[] = "norvo-updater-journal 2";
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

const char JOURNAL_UTF8[] = "text utf-8";

/// The kinds of a new file's identity, the start of its text.
constexpr std::string_view NUMBER_IDENTITY = "i:";
constexpr std::string_view CONTENTS_IDENTITY = "c:";

using platform::TextEncoding;

/// A journal lists every entry of a list, which is read up to a bound of its
/// own; this one leaves room for the rest of each line.
constexpr std::size_t MAX_JOURNAL_SIZE = std::size_t{256} << 20;

/// How many names beside the usual one a leftover may push a working folder to.
constexpr int FREE_NAME_TRIES = 100;

std::string quoted(const Path &path) { return "\"" + platform::native_from_path(path) + "\""; }

/// Creates every missing folder of `relative` in `base`.
Failure create_missing_folders(const platform::BaseFolder &base, const Path &relative) {
  Path folder;
  for (const Path &step : relative) {
    if (step.empty())
      continue; // a trailing separator
    folder /= step;
    if (auto failure = base.create_directory(folder);
        failure && base.kind_of(folder) != platform::EntryKind::directory)
      return failure;
  }
  return std::nullopt;
}

/// The `count` folders right above `path`, innermost first, found in one
/// walk up. Kept as text, as a path holds each of its steps.
std::vector<Path::string_type> folders_above(const Path &path, int count) {
  std::vector<Path::string_type> folders;
  Path folder = path;
  for (int step = 0; step < count; ++step) {
    Path parent = folder.parent_path();
    if (parent.empty() || parent.native() == folder.native())
      break;
    folders.push_back(parent.native());
    folder = std::move(parent);
  }
  return folders;
}

} // namespace

Failure UpdateTransaction::put_back(const Path &installed, const Path &packaged,
                                    const Path &relative) const {
  // Something has taken the source's place since the check: leave both and
  // say so rather than replace it.
  if (base_->exists(packaged))
    return SystemError{ErrorKind::already_exists, "both " + quoted(paths_.base / installed) +
                                                      " and " + quoted(paths_.base / packaged) +
                                                      " are there; neither is removed"};
  if (auto failure = create_missing_folders(*base_, package_ / relative.parent_path()))
    return failure;
  return base_->move_no_replace(installed, packaged);
}

namespace {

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

UpdateTransaction::UpdateTransaction(Paths paths, std::shared_ptr<const platform::BaseFolder> files)
    : paths_(std::move(paths)),
      base_(files ? std::move(files) : std::make_shared<platform::BaseFolder>(paths_.base)),
      package_(paths_.package.lexically_relative(paths_.base)),
      journal_(paths_.journal.lexically_relative(paths_.base)),
      backup_(paths_.backup.lexically_relative(paths_.base)),
      done_package_(paths_.done_package.lexically_relative(paths_.base)) {}

namespace {

/// What planning remembers from one entry to the next.
class PlanScratch {
public:
  /// `key_of` gives the key of the entry planned `index`-th, as
  /// `platform::name_key` makes it of its path.
  PlanScratch(const platform::BaseFolder &base, const Path &package,
              std::function<Path::string_type(std::size_t index)> key_of)
      : base_(base), package_(package), key_of_(std::move(key_of)) {}

  /// Why the `index`-th entry overlaps an earlier one (listed twice, or one
  /// inside the other), or nothing; remembers it for the entries after it.
  std::optional<std::string> overlap_reason(const Path &relative, std::size_t index) {
    const Path::string_type key = platform::name_key(relative);
    if (is_entry(key))
      return "is listed twice";
    if (folder_keys_.count(key))
      return "is a folder that holds an earlier entry";
    const std::vector<Path::string_type> folders = enclosing_folders(Path(key));
    for (const Path::string_type &folder : folders)
      if (is_entry(folder))
        return "lies inside the earlier entry \"" + platform::native_from_path(Path(folder)) + "\"";
    entry_hashes_.emplace(std::hash<Path::string_type>{}(key), index);
    folder_keys_.insert(folders.begin(), folders.end());
    return std::nullopt;
  }

  /// Why an entry's folders pass through a link, or nothing.
  std::optional<std::string> link_reason(const Path &relative) {
    const Path::string_type &text = relative.native();
    for (size_t at = text.find(Path::preferred_separator); at != Path::string_type::npos;
         at = text.find(Path::preferred_separator, at + 1)) {
      Path::string_type folder = text.substr(0, at);
      if (linkless_folders_.count(folder))
        continue;
      // A link on the way would take the move, or the kept original, to
      // wherever it points.
      if (base_.kind_of(folder) == platform::EntryKind::link ||
          base_.kind_of(package_ / folder) == platform::EntryKind::link)
        return "passes through the link \"" + platform::native_from_path(Path(folder)) + "\"";
      linkless_folders_.insert(std::move(folder));
    }
    return std::nullopt;
  }

  /// Whether something is at `relative` in the installation. The first
  /// entry of a folder is looked up on its own; from the second on, the
  /// folder's names are read once, where it is not too large for that.
  bool present(const Path &relative) {
    const Path folder = relative.parent_path();
    auto listed = listings_.find(folder.native());
    if (listed == listings_.end()) {
      listings_.emplace(folder.native(), std::nullopt);
      return base_.exists(relative);
    }
    if (!listed->second && !unlisted_.count(folder.native())) {
      if (auto names = base_.names_in(folder, MAX_LISTED_NAMES)) {
        listed->second.emplace();
        for (const Path::string_type &name : *names)
          listed->second->insert(platform::name_key(Path(name)));
      } else {
        unlisted_.insert(folder.native());
      }
    }
    if (!listed->second)
      return base_.exists(relative);
    return listed->second->count(platform::name_key(relative.filename())) > 0;
  }

  /// How many of the folders above `relative` are missing and not yet
  /// planned by an earlier entry; they are planned now.
  int new_folders(const Path &relative) {
    int levels = 0, missing = 0;
    for (Path folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      ++levels;
      if (planned_folders_.count(folder.native()) || present_folders_.count(folder.native()))
        break;
      if (base_.exists(folder)) {
        present_folders_.insert(folder.native());
        break;
      }
      planned_folders_.insert(folder.native());
      missing = levels;
    }
    return missing;
  }

private:
  const platform::BaseFolder &base_;
  const Path &package_;
  /// Whether an earlier entry has the key `key`.
  bool is_entry(const Path::string_type &key) const {
    const auto [first, last] = entry_hashes_.equal_range(std::hash<Path::string_type>{}(key));
    return std::any_of(first, last,
                       [&](const auto &earlier) { return key_of_(earlier.second) == key; });
  }

  /// The entries planned so far, by the hash of their key: a large update
  /// holds many, and their keys are had again from the plan on the rare hit.
  std::unordered_multimap<std::size_t, std::size_t> entry_hashes_;
  std::function<Path::string_type(std::size_t)> key_of_;
  std::unordered_set<Path::string_type> folder_keys_, linkless_folders_;
  // As text: a path holds each of its steps, and a deep entry plans as many
  // folders as it has steps. Entries are normalized, so equal text is an
  // equal path.
  std::unordered_set<Path::string_type> planned_folders_;
  /// Folders found in place, so that the entries after the first in each
  /// are not looked up again.
  std::unordered_set<Path::string_type> present_folders_;
  /// The names of each folder that holds entries, once read (nothing for a
  /// folder that has had one entry so far), and the folders that cannot be read.
  std::unordered_map<Path::string_type, std::optional<std::unordered_set<Path::string_type>>>
      listings_;
  std::unordered_set<Path::string_type> unlisted_;
  /// Larger folders are not read whole for the sake of a few entries.
  static constexpr std::size_t MAX_LISTED_NAMES = 100000;
};

} // namespace

Path UpdateTransaction::relative_of(const PlannedMove &move) const {
  return relative_path_of(move.entry, encoding_);
}

std::vector<UpdateTransaction::PlannedMove>
UpdateTransaction::plan(std::vector<std::string> entries) {
  std::vector<PlannedMove> moves;
  moves.reserve(entries.size());
  refusal_.clear();
  PlanScratch scratch(*base_, package_, [&](std::size_t index) {
    return platform::name_key(relative_of(moves[index]));
  });
  // The package lies in the installation, on the same volume.
  const bool numbers_kept = base_->keeps_file_numbers();
  for (std::string &entry : entries) {
    PlannedMove move;
    auto named = [&] {
      return "the entry \"" + platform::native_from_text(entry, encoding_) + "\" ";
    };
    const Path relative = relative_path_of(entry, encoding_);
    if (auto reason = refusal_reason(entry, encoding_)) {
      refusal_ = named() + *reason;
    } else if (auto overlap = scratch.overlap_reason(relative, moves.size())) {
      // One entry inside another cannot be undone on its own.
      refusal_ = named() + *overlap;
    } else if (auto link = scratch.link_reason(relative)) {
      refusal_ = named() + *link;
    } else {
      const Path source = package_ / relative;
      // What marks the new file as this update's own once it is installed.
      if (auto identity = identity_for_journal(source, numbers_kept)) {
        move.movable = true;
        move.identity = std::move(*identity);
      } else {
        move.movable = base_->exists(source);
      }
      move.replaces = scratch.present(relative);
      if (move.movable && !move.replaces)
        move.new_folders = scratch.new_folders(relative);
    }
    move.entry = std::move(entry);
    const bool fails = !move.movable;
    moves.push_back(std::move(move));
    // The update fails at this entry before anything moves: the entries
    // after it are never tried, so they need no plan.
    if (fails)
      break;
  }
  return moves;
}

Failure UpdateTransaction::begin(std::vector<std::string> entries, std::string version,
                                 TextEncoding encoding) {
  moves_.clear();
  if (entries.size() > MAX_ENTRIES)
    return SystemError{ErrorKind::invalid_input,
                       "the list holds " + std::to_string(entries.size()) +
                           " entries, more than the " + std::to_string(MAX_ENTRIES) +
                           " that one update may hold; nothing is moved"};
  version_ = std::move(version);
  encoding_ = encoding;
  leftovers_.clear();
  // A backup folder left here belongs to an update that was done: nothing
  // needs it, and its names would be taken for this update's. Until one is
  // free, nothing is planned, so a roll-back has nothing to undo.
  auto backup = choose_free_name(paths_.backup.filename());
  if (!backup)
    return backup.failure();
  backup_ = std::move(*backup);
  auto done_package = choose_free_name(paths_.done_package.filename());
  if (!done_package)
    return done_package.failure();
  done_package_ = std::move(*done_package);
  if (base_->kind_of(package_) == platform::EntryKind::link)
    return SystemError{ErrorKind::invalid_input,
                       "the update folder " + quoted(paths_.package) + " is a link"};
  moves_ = plan(std::move(entries));
  committed_ = false;
  if (auto failure = write_journal()) {
    // A journal whose last flush failed is in place all the same: the
    // roll-back then finds it, and removes it.
    journaled_ = base_->exists(journal_);
    return failure;
  }
  journaled_ = true;
  return base_->create_directory(backup_);
}

platform::Result<Path> UpdateTransaction::choose_free_name(const Path &name) {
  Failure failure;
  for (int tried = 0; tried < FREE_NAME_TRIES; ++tried) {
    Path candidate = name;
    if (tried > 0)
      candidate += "." + std::to_string(tried);
    failure = base_->remove_tree(candidate);
    if (!failure)
      return candidate;
    leftovers_.push_back(*failure);
  }
  return *failure;
}

Failure UpdateTransaction::apply(size_t index) {
  const PlannedMove &move = moves_[index];
  const Path relative = relative_of(move);
  if (!move.movable && index + 1 == moves_.size() && !refusal_.empty())
    return SystemError{ErrorKind::invalid_input, refusal_};
  const Path source = package_ / relative;
  if (!move.movable)
    return SystemError{ErrorKind::not_found,
                       quoted(paths_.base / source) + " is not in the update package"};

  // Each move goes only to a name that is empty: whatever appears there
  // meanwhile fails the entry instead of being overwritten.
  Path destination = relative;
  if (move.replaces) {
    if (base_->kind_of(destination) == platform::EntryKind::directory)
      return SystemError{ErrorKind::already_exists,
                         "the folder " + quoted(paths_.base / destination) +
                             " is already installed; a folder is never replaced or merged"};
    // The new file takes the name as installed, in its letter case, so that
    // the original goes back under it too, even from the journal alone.
    destination = base_->stored_name(destination);
    if (auto failure = base_->move_no_replace(destination, kept_path(index)))
      return failure;
  }

  // Outermost first.
  const auto folders = folders_above(destination, move.new_folders);
  for (auto text = folders.rbegin(); text != folders.rend(); ++text) {
    const Path folder(*text);
    if (auto failure = base_->create_directory(folder);
        failure && base_->kind_of(folder) != platform::EntryKind::directory)
      return failure;
  }
  // The move itself tells whether the name is still empty; no look first.
  Failure failure = base_->move_no_replace(source, destination);
  if (failure && failure->kind == ErrorKind::already_exists)
    return SystemError{ErrorKind::already_exists, quoted(paths_.base / destination) +
                                                      " appeared while the update was running"};
  return failure;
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
    if (base_->exists(package_ / relative_of(move)))
      return false;
    any = true;
  }
  return any;
}

Path UpdateTransaction::kept_path(size_t index) const { return backup_ / std::to_string(index); }

Failure UpdateTransaction::commit() {
  // Every move must be on disk before the mark that they are all done.
  if (auto failure = base_->sync())
    return failure;
  committed_ = true;
  if (auto failure = write_journal()) {
    // The committed journal may be in place all the same; the roll-back
    // that follows puts an open one back before it undoes anything.
    committed_ = false;
    journal_unsure_ = true;
    return failure;
  }
  // What is left of the package is put out of the way at once, so that a
  // package staged after this can never be taken for it. Where that fails,
  // the clean-up removes it in place.
  base_->move_no_replace(package_, done_package_);
  return std::nullopt;
}

Failure UpdateTransaction::discard_package() { return base_->remove_tree(done_package_); }

Failure UpdateTransaction::discard_backup() { return base_->remove_tree(backup_); }

Failure UpdateTransaction::forget() {
  if (auto failure = base_->remove_entry(journal_);
      failure && failure->kind != ErrorKind::not_found)
    return failure;
  return std::nullopt;
}

std::optional<std::string> UpdateTransaction::identity_for_journal(const Path &relative,
                                                                   bool numbers_kept) const {
  auto identity = numbers_kept ? base_->identity_of(relative) : base_->fingerprint_of(relative);
  if (!identity)
    return std::nullopt;
  return std::string(numbers_kept ? NUMBER_IDENTITY : CONTENTS_IDENTITY) + *identity;
}

bool UpdateTransaction::moved_in(size_t index) const {
  const PlannedMove &move = moves_[index];
  const Path relative = relative_of(move);
  const std::string_view kind = std::string_view(move.identity).substr(0, 2);
  if (kind == NUMBER_IDENTITY)
    return identity_for_journal(relative, true) == move.identity;
  if (kind == CONTENTS_IDENTITY) {
    if (identity_for_journal(relative, false) != move.identity)
      return false;
    // The same bytes still in the package: the file here is another copy of
    // them (an original that the update leaves as it was), not the one moved.
    return identity_for_journal(package_ / relative, false) != move.identity;
  }
  // An older journal, or a file whose identity could not be read: its move
  // happened when its source is gone from the package.
  return base_->exists(relative) && !base_->exists(package_ / relative);
}

void UpdateTransaction::undo(size_t index, RollBack &report) const {
  const PlannedMove &move = moves_[index];
  if (!move.movable)
    return;
  const Path destination = relative_of(move);
  const Path source = package_ / destination;
  const bool ours = moved_in(index);
  if (!move.replaces) {
    // Nothing was there before: only the file this entry moved in goes.
    if (ours) {
      if (auto failure = set_aside(index, destination, source))
        report.failures.push_back(*failure);
    } else if (base_->exists(destination)) {
      report.foreign.push_back(paths_.base / destination);
      // With the update's own file gone from the package, this one may be
      // it, changed since: the installation is not as it was, and the
      // journal and the package stay to tell what happened.
      if (!move.identity.empty() && !base_->exists(source))
        report.failures.push_back(
            SystemError{ErrorKind::already_exists,
                        quoted(paths_.base / destination) +
                            " cannot be told to be the update's own file, which is gone from " +
                            quoted(paths_.package) + "; it is left where it is"});
    }
    return;
  }
  // The kept original is the mark that this entry was started.
  const Path kept = kept_path(index);
  if (!base_->exists(kept)) {
    if (ours)
      report.failures.push_back(
          SystemError{ErrorKind::not_found,
                      "the original of " + quoted(paths_.base / destination) + " is missing from " +
                          quoted(paths_.base / backup_) + "; the new file stays in its place"});
    else if (!base_->exists(destination))
      report.failures.push_back(
          SystemError{ErrorKind::not_found,
                      "the original of " + quoted(paths_.base / destination) + " is missing"});
    return;
  }
  // The original goes back under its own name, which the new file took.
  Path original = destination;
  if (ours) {
    original = base_->stored_name(destination);
    if (auto failure = set_aside(index, destination, source)) {
      report.failures.push_back(*failure);
      return;
    }
  } else if (base_->exists(destination)) {
    // A file that another program put there, or the update's own changed
    // since: neither is lost, and the original goes back all the same.
    auto aside = move_out_of_the_way(destination);
    if (!aside) {
      report.failures.push_back(aside.failure());
      return;
    }
    report.moved_aside.push_back({paths_.base / destination, paths_.base / *aside});
  }
  if (auto failure = base_->move_no_replace(kept, original))
    report.failures.push_back(*failure);
}

Failure UpdateTransaction::set_aside(size_t index, const Path &installed,
                                     const Path &packaged) const {
  // The package was staged anew since: this update's file goes with the
  // kept originals instead, and the new package stays as it is.
  if (base_->exists(packaged))
    return base_->move_replace(installed, kept_path(index) += ".new");
  return put_back(installed, packaged, relative_of(moves_[index]));
}

platform::Result<Path> UpdateTransaction::move_out_of_the_way(const Path &installed) const {
  const Path folder = SET_ASIDE_FOLDER_NAME;
  Path aside = folder / installed;
  for (int tried = 1; base_->exists(aside); ++tried) {
    if (tried == FREE_NAME_TRIES)
      return SystemError{ErrorKind::already_exists,
                         quoted(paths_.base / installed) + " cannot be moved into " +
                             quoted(paths_.base / folder) + ": every free name there is taken"};
    aside = folder / installed;
    aside += "." + std::to_string(tried);
  }
  if (auto failure = create_missing_folders(*base_, aside.parent_path()))
    return *failure;
  if (auto failure = base_->move_no_replace(installed, aside))
    return *failure;
  return aside;
}

UpdateTransaction::RollBack UpdateTransaction::roll_back() {
  RollBack report;
  // A journal that may say the update is done would have a later run finish
  // it, half undone: until one that says otherwise is in place, nothing is
  // undone, and the next run finishes the update or undoes it.
  if (journal_unsure_) {
    if (auto failure = write_journal()) {
      report.failures.push_back(
          SystemError{failure->kind, "the update journal cannot be marked unfinished again (" +
                                         failure->message + "); nothing is undone"});
      return report;
    }
    journal_unsure_ = false;
  }
  for (size_t index = moves_.size(); index-- > 0;) {
    const PlannedMove &move = moves_[index];
    undo(index, report);
    // Folders that this run created go too, innermost first; one that is
    // not empty (or already gone) stays as it is.
    if (move.new_folders > 0)
      for (const Path::string_type &folder : folders_above(relative_of(move), move.new_folders))
        base_->remove_empty_directory(Path(folder));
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
  // Sized first: the text of a large update's journal is as large as its
  // plan, and grown by doubling it would take up to twice that.
  std::size_t size =
      256 + version_.size() * 2 + backup_.native().size() + done_package_.native().size();
  for (const PlannedMove &move : moves_)
    size += 12 + move.identity.size() + move.entry.size() +
            std::size_t{10} * static_cast<std::size_t>(move.new_folders);
  std::string text;
  text.reserve(size);
  text += JOURNAL_HEADER;
  text += committed_ ? "\nstate committed\n" : "\nstate open\n";
  text += "version " + journal_line_of(version_) + "\n";
  if (encoding_ == TextEncoding::utf8)
    text += std::string(JOURNAL_UTF8) + "\n";
  text += "backup " + platform::native_from_path(backup_) + "\n";
  text += "done " + platform::native_from_path(done_package_) + "\n";
  for (const PlannedMove &move : moves_) {
    text += "move ";
    text += move.movable ? '1' : '0';
    text += move.replaces ? '1' : '0';
    text += ' ';
    text += move.identity.empty() ? "-" : move.identity;
    text += ' ';
    text += move.entry;
    text += '\n';
    // One line a folder, as older updaters wrote and read them.
    for (int levels = move.new_folders; levels > 0; --levels)
      text += "mkdir " + std::to_string(levels) + "\n";
  }
  return base_->write_file_durably(journal_, text);
}

namespace {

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

/// The journal's format version from its header line: 3, 2, 1, or 0 for a
/// line that is no header this updater reads.
int parse_header(std::string_view line) {
  if (line == JOURNAL_HEADER)
    return 3;
  if (line == JOURNAL_HEADER_2)
    return 2;
  return line == JOURNAL_HEADER_1 ? 1 : 0;
}

/// Whether the state line `line` says committed; nothing when it is none.
std::optional<bool> parse_state(std::string_view line) {
  if (line != "state open" && line != "state committed")
    return std::nullopt;
  return line == "state committed";
}

std::optional<std::string> parse_version(std::string_view line) {
  if (line.substr(0, 8) != "version ")
    return std::nullopt;
  return text_of_journal_line(line.substr(8));
}

/// A move line's fields; ENTRY is checked by the caller.
struct MoveLine {
  bool movable = false;
  bool replaces = false;
  std::string identity;
  std::string_view entry;
};

std::optional<MoveLine> parse_move(std::string_view line, int format) {
  if (line.size() < 8 || line.substr(0, 5) != "move " || line[7] != ' ')
    return std::nullopt;
  const auto flag = [](char c) { return c == '0' || c == '1'; };
  if (!flag(line[5]) || !flag(line[6]))
    return std::nullopt;
  MoveLine move;
  move.movable = line[5] == '1';
  move.replaces = line[6] == '1';
  std::string_view rest = line.substr(8);
  if (format >= 2) {
    const size_t blank = rest.find(' ');
    if (blank == std::string_view::npos || blank == 0)
      return std::nullopt;
    const std::string_view identity = rest.substr(0, blank);
    if (identity == "-") {
      // unknown
    } else if (format == 2) {
      move.identity = std::string(NUMBER_IDENTITY) + std::string(identity);
    } else if (identity.size() > 2 && (identity.substr(0, 2) == NUMBER_IDENTITY ||
                                       identity.substr(0, 2) == CONTENTS_IDENTITY)) {
      move.identity = std::string(identity);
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

} // namespace

platform::Result<UpdateTransaction>
UpdateTransaction::load(const Paths &paths, std::shared_ptr<const platform::BaseFolder> files) {
  UpdateTransaction transaction(paths, std::move(files));
  auto text = transaction.base_->read_file(transaction.journal_, MAX_JOURNAL_SIZE);
  if (!text)
    return text.failure();
  transaction.journaled_ = true;
  if (!transaction.parse_journal(*text))
    return SystemError{ErrorKind::invalid_input,
                       "the update journal " + quoted(paths.journal) + " is not readable"};
  return transaction;
}

bool UpdateTransaction::parse_journal(std::string_view text) {
  const auto lines = journal_lines(text);
  if (!lines || lines->size() < 2)
    return false;
  auto line = lines->begin();
  const int format = parse_header(*line++);
  const auto committed = parse_state(*line++);
  if (format == 0 || !committed)
    return false;
  committed_ = *committed;
  if (format >= 2) {
    auto version = line == lines->end() ? std::nullopt : parse_version(*line++);
    if (!version)
      return false;
    version_ = std::move(*version);
  }
  if (line != lines->end() && *line == JOURNAL_UTF8) {
    encoding_ = TextEncoding::utf8;
    ++line;
  }
  if (auto name =
          line == lines->end() ? std::nullopt : parse_working_name(*line, "backup ", backup_)) {
    backup_ = std::move(*name);
    ++line;
  }
  if (auto name =
          line == lines->end() ? std::nullopt : parse_working_name(*line, "done ", done_package_)) {
    done_package_ = std::move(*name);
    ++line;
  }
  for (; line != lines->end(); ++line) {
    if (const auto levels = moves_.empty() ? std::nullopt : parse_mkdir(*line)) {
      moves_.back().new_folders = std::max(moves_.back().new_folders, *levels);
      continue;
    }
    auto fields = parse_move(*line, format);
    if (!fields)
      return false;
    PlannedMove move;
    move.entry = std::string(fields->entry);
    move.movable = fields->movable && !refusal_reason(move.entry, encoding_);
    move.replaces = fields->replaces;
    move.identity = std::move(fields->identity);
    moves_.push_back(std::move(move));
  }
  return true;
}
