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

// What the journal holds, and its text, is in journal.cpp. Here: a roll-back
// that cannot prove the file at a destination the update's own moves it into
// ".updater_set_aside" when an original must go back there, and leaves it in
// place, the journal kept, when nothing stood there before.

/// The kinds of a new file's identity, the start of its text.
constexpr std::string_view NUMBER_IDENTITY = "i:";
constexpr std::string_view CONTENTS_IDENTITY = "c:";

using platform::TextEncoding;

/// A journal lists every entry of a list, which is read up to a bound of its
/// own; this one leaves room for the rest of each line.
constexpr std::size_t MAX_JOURNAL_SIZE = std::size_t{256} << 20;

/// How many names beside the usual one a leftover may push a working folder to.
constexpr int FREE_NAME_TRIES = 100;

/// `name`, or for a later try "`name`.1", "`name`.2"...
Path numbered(const Path &name, int tried) {
  Path candidate = name;
  if (tried > 0)
    candidate += "." + std::to_string(tried);
  return candidate;
}

std::string quoted(const Path &path) { return "\"" + platform::native_from_path(path) + "\""; }

/// Creates every missing folder of `relative` in `base`.
Failure create_missing_folders(platform::BaseFolder &base, const Path &relative) {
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

UpdateTransaction::UpdateTransaction(Paths paths, std::shared_ptr<platform::BaseFolder> files)
    : paths_(std::move(paths)),
      base_(files ? std::move(files) : platform::real_base_folder(paths_.base)),
      package_(paths_.package.lexically_relative(paths_.base)),
      journal_(paths_.journal.lexically_relative(paths_.base)) {
  records_.backup = paths_.backup.lexically_relative(paths_.base);
  records_.done_package = paths_.done_package.lexically_relative(paths_.base);
}

namespace {

/// What planning remembers from one entry to the next.
class PlanScratch {
public:
  /// `key_of` gives the key of the entry planned `index`-th, as
  /// `platform::name_key` makes it of its path on a volume that folds letter
  /// case or not (`folds_case`).
  PlanScratch(const platform::BaseFolder &base, const Path &package, bool folds_case,
              std::function<Path::string_type(std::size_t index)> key_of)
      : base_(base), package_(package), folds_case_(folds_case), key_of_(std::move(key_of)) {}

  /// Why the `index`-th entry overlaps an earlier one (listed twice, or one
  /// inside the other), or nothing; remembers it for the entries after it.
  std::optional<std::string> overlap_reason(const Path &relative, std::size_t index) {
    const Path::string_type key = platform::name_key(relative, folds_case_);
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
          listed->second->insert(platform::name_key(Path(name), folds_case_));
      } else {
        unlisted_.insert(folder.native());
      }
    }
    if (!listed->second || (folds_case_ && !plain_ascii(relative.filename())))
      return base_.exists(relative);
    return listed->second->count(platform::name_key(relative.filename(), folds_case_)) > 0;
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
  /// Whether `name` is written in ASCII alone, whose letters' case the
  /// folded key knows; the volume itself is asked about any other.
  static bool plain_ascii(const Path &name) {
    const Path::string_type &text = name.native();
    return std::all_of(text.begin(), text.end(),
                       [](auto c) { return static_cast<unsigned>(c) < 0x80; });
  }

  const platform::BaseFolder &base_;
  const Path &package_;
  bool folds_case_;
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
  return relative_path_of(move.entry, records_.encoding);
}

std::vector<UpdateTransaction::PlannedMove>
UpdateTransaction::plan(std::vector<std::string> entries,
                        const std::optional<std::string> &running_image) {
  std::vector<PlannedMove> moves;
  moves.reserve(entries.size());
  refusal_.reset();
  // The package lies in the installation, on the same volume.
  const bool numbers_kept = base_->keeps_file_numbers();
  const bool folds_case = base_->folds_case();
  PlanScratch scratch(*base_, package_, folds_case, [&](std::size_t index) {
    return platform::name_key(relative_of(moves[index]), folds_case);
  });
  for (std::string &entry : entries) {
    PlannedMove move;
    auto named = [&] {
      return "the entry \"" + platform::native_from_text(entry, records_.encoding) + "\" ";
    };
    const Path relative = relative_path_of(entry, records_.encoding);
    if (auto reason = refusal_reason(entry, records_.encoding, folds_case)) {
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
      if (move.movable && move.replaces) {
        const auto installed = base_->identity_of(relative);
        const bool same_file =
            installed && (numbers_kept ? std::string(NUMBER_IDENTITY) + *installed == move.identity
                                       : installed == base_->identity_of(source));
        // A package file that is a second name of the installed file (a
        // hard link) is in place already: moved aside and back, both names
        // would be one file, and the kept original no original at all.
        if (same_file)
          move.in_place = true;
        else if (installed && installed == running_image)
          running_image_ = moves.size();
      }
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
  records_.moves.clear();
  if (entries.size() > MAX_ENTRIES)
    return SystemError{ErrorKind::invalid_input,
                       "the list holds " + std::to_string(entries.size()) +
                           " entries, more than the " + std::to_string(MAX_ENTRIES) +
                           " that one update may hold; nothing is moved"};
  records_.format = Journal::kCurrentVersion;
  records_.version = std::move(version);
  records_.encoding = encoding;
  kept_folder_.clear();
  leftovers_.clear();
  // A backup folder left here belongs to an update that was done: nothing
  // needs it, and its names would be taken for this update's. Until one is
  // free, nothing is planned, so a roll-back has nothing to undo.
  auto backup = choose_free_name(paths_.backup.filename());
  if (!backup)
    return backup.failure();
  records_.backup = std::move(*backup);
  auto done_package = choose_free_name(paths_.done_package.filename());
  if (!done_package)
    return done_package.failure();
  records_.done_package = std::move(*done_package);
  if (base_->kind_of(package_) == platform::EntryKind::link)
    return SystemError{ErrorKind::invalid_input,
                       "the update folder " + quoted(paths_.package) + " is a link"};
  running_image_.reset();
  running_image_left_ = false;
  // Asked before anything moves: a package may replace the updater itself.
  records_.moves = plan(std::move(entries), base_->running_image_identity());
  applied_ = 0;
  if (auto failure = write_journal(JournalState::open)) {
    // A journal whose last flush failed is in place all the same: the
    // roll-back then finds it, and removes it.
    stage_ = base_->exists(journal_) ? Stage::open : Stage::unrecorded;
    return failure;
  }
  stage_ = Stage::open;
  return base_->create_directory(records_.backup);
}

platform::Result<Path> UpdateTransaction::choose_free_name(const Path &name) {
  Failure failure;
  for (int tried = 0; tried < FREE_NAME_TRIES; ++tried) {
    Path candidate = numbered(name, tried);
    failure = base_->remove_tree(candidate);
    if (!failure)
      return candidate;
    leftovers_.push_back(*failure);
  }
  return *failure;
}

Failure UpdateTransaction::apply(size_t index) {
  applied_ = std::max(applied_, index + 1);
  const PlannedMove &move = records_.moves[index];
  const Path relative = relative_of(move);
  if (!move.movable && index + 1 == records_.moves.size() && refusal_)
    return SystemError{ErrorKind::invalid_input, *refusal_};
  const Path source = package_ / relative;
  if (!move.movable)
    return SystemError{ErrorKind::not_found,
                       quoted(paths_.base / source) + " is not in the update package"};
  if (move.in_place)
    return std::nullopt;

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
    const Path kept = kept_path(index);
    if (auto failure = make_kept_folder(kept.parent_path()))
      return failure;
    if (auto failure = base_->move_no_replace(destination, kept))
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
  if (!listed || listed->size() != records_.moves.size())
    return false;
  for (size_t i = 0; i < records_.moves.size(); ++i)
    if ((*listed)[i] != records_.moves[i].entry)
      return false;
  bool any = false;
  for (const PlannedMove &move : records_.moves) {
    if (!move.movable)
      continue;
    // A file in place keeps its second name in the package until it goes.
    if (!move.in_place && base_->exists(package_ / relative_of(move)))
      return false;
    any = true;
  }
  return any;
}

bool UpdateTransaction::package_left_over(
    const std::optional<std::vector<std::string>> &listed) const {
  return package_consumed(listed) ||
         (records_.package_in_place && !base_->exists(package_ / LIST_FILE_NAME));
}

Path UpdateTransaction::kept_path(size_t index) const {
  return kept_original_path(records_, index);
}

Failure UpdateTransaction::make_kept_folder(const Path &folder) {
  // The backup folder itself is made as the plan is recorded, and a
  // subfolder only once, as the entries come in order. Neither is flushed:
  // a name change reaches the disk only with every one made before it, so
  // no kept original can be there without its folder.
  if (folder == records_.backup || folder == kept_folder_)
    return std::nullopt;
  if (auto failure = base_->create_directory(folder);
      failure && base_->kind_of(folder) != platform::EntryKind::directory)
    return failure;
  kept_folder_ = folder;
  return std::nullopt;
}

Failure UpdateTransaction::commit() {
  // Every move must be on disk before the mark that they are all done.
  if (auto failure = base_->sync())
    return failure;
  if (auto failure = write_journal(JournalState::committed)) {
    // The committed journal may be in place all the same; the roll-back
    // that follows puts an open one back before it undoes anything.
    stage_ = Stage::unsettled;
    return failure;
  }
  stage_ = Stage::committed;
  // What is left of the package is put out of the way at once, so that a
  // package staged after this can never be taken for it. That is tried once
  // here: a hold on it must not keep the manager down, and
  // `put_package_aside` tries again, with waiting, once it is started. Where
  // that fails too, it is removed in place, and the next journal written
  // says so.
  const platform::BaseFolder::NoWaiting once(*base_);
  records_.package_in_place = base_->move_no_replace(package_, records_.done_package).has_value();
  return std::nullopt;
}

Failure UpdateTransaction::mark(JournalState state) { return write_journal(state); }

bool UpdateTransaction::put_package_aside() {
  if (records_.package_in_place)
    records_.package_in_place = base_->move_no_replace(package_, records_.done_package).has_value();
  return !records_.package_in_place;
}

Failure UpdateTransaction::discard_package() { return base_->remove_tree(records_.done_package); }

void UpdateTransaction::reopen() {
  // What is left of the package goes back under its name, where the
  // roll-back puts the new files; the list stays beside them, so that a run
  // killed from here on finds a whole package to update from again.
  if (!records_.package_in_place)
    base_->move_no_replace(records_.done_package, package_);
  // The roll-back marks the journal unfinished before it undoes anything.
  stage_ = Stage::unsettled;
}

Failure UpdateTransaction::discard_backup() {
  // Only after the commit is a kept original left: a roll-back has put
  // the updater's own back in its place.
  if (running_image_ && stage_ == Stage::committed) {
    running_image_left_ = true;
    return discard_backup_but_running_image(*running_image_);
  }
  return base_->remove_tree(records_.backup);
}

Failure UpdateTransaction::discard_backup_but_running_image(std::size_t image) {
  // Windows refuses to remove the image of a running program under any of
  // its names: tried, it would be retried for seconds and fail all the same.
  const Path image_folder = kept_path(image).parent_path();
  Failure first;
  Path removed_folder;
  for (std::size_t index = 0; index < records_.moves.size(); ++index) {
    const PlannedMove &move = records_.moves[index];
    if (!move.replaces || move.in_place || index == image)
      continue;
    const Path kept = kept_path(index);
    Failure failure;
    if (kept.parent_path() == image_folder) {
      failure = base_->remove_entry(kept);
      if (failure && failure->kind == ErrorKind::not_found)
        failure.reset();
    } else if (kept.parent_path() != removed_folder) {
      removed_folder = kept.parent_path();
      failure = base_->remove_tree(removed_folder);
    }
    if (failure && !first)
      first = std::move(failure);
  }
  return first;
}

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
  const PlannedMove &move = records_.moves[index];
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
  const PlannedMove &move = records_.moves[index];
  if (!move.movable || move.in_place)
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
      report.failures.push_back(SystemError{
          ErrorKind::not_found, "the original of " + quoted(paths_.base / destination) +
                                    " is missing from " + quoted(paths_.base / records_.backup) +
                                    "; the new file stays in its place"});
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
  if (base_->exists(packaged)) {
    Path beside = kept_path(index);
    // An entry that replaced nothing has no subfolder of its own made yet.
    if (auto failure = create_missing_folders(*base_, beside.parent_path()))
      return failure;
    return base_->move_replace(installed, beside += ".new");
  }
  return put_back(installed, packaged, relative_of(records_.moves[index]));
}

namespace {

/// Whether a folder that refused to take something in may be passed by for a
/// free name beside it: it takes nothing (a read-only or locked folder).
bool refuses_entries(const SystemError &failure) {
  return failure.kind == ErrorKind::access_denied ||
         failure.kind == ErrorKind::read_only_file_system ||
         failure.kind == ErrorKind::cross_device;
}

} // namespace

platform::Result<Path> UpdateTransaction::move_into(const Path &installed, const Path &folder,
                                                    const std::vector<Path> &steps,
                                                    size_t step) const {
  const auto all_taken = [&](const Path &name) {
    return SystemError{ErrorKind::already_exists,
                       quoted(paths_.base / installed) + " cannot be moved into " +
                           quoted(paths_.base / SET_ASIDE_FOLDER_NAME) + ": every free name for " +
                           quoted(paths_.base / folder / name) + " is taken"};
  };
  if (step == steps.size()) {
    // The file itself: the first free name.
    for (int tried = 0; tried < FREE_NAME_TRIES; ++tried) {
      const Path aside = folder / numbered(installed.filename(), tried);
      if (base_->exists(aside))
        continue;
      Failure failure = base_->move_no_replace(installed, aside);
      if (!failure)
        return aside;
      if (failure->kind != ErrorKind::already_exists)
        return *failure;
    }
    return all_taken(installed.filename());
  }
  // A folder of the way: the first name that is a folder, or can be made one,
  // and takes the rest in.
  for (int tried = 0; tried < FREE_NAME_TRIES; ++tried) {
    const Path candidate = folder / numbered(steps[step], tried);
    platform::EntryKind kind = base_->kind_of(candidate);
    bool made = false;
    if (kind == platform::EntryKind::missing) {
      Failure failure = base_->create_directory(candidate);
      kind = base_->kind_of(candidate);
      if (failure && kind != platform::EntryKind::directory) {
        if (failure->kind == ErrorKind::already_exists)
          continue;
        return *failure; // the folder above takes nothing: its caller decides
      }
      made = !failure;
    }
    if (kind != platform::EntryKind::directory)
      continue; // a file, a link or anything else that is no folder stays as it is
    auto moved = move_into(installed, candidate, steps, step + 1);
    if (moved)
      return moved;
    // A folder made just now that takes nothing in tells of the file or the
    // volume, not of a name: no other name would do better.
    if (made) {
      base_->remove_empty_directory(candidate);
      return moved;
    }
    if (!refuses_entries(moved.failure()))
      return moved;
  }
  return all_taken(steps[step]);
}

platform::Result<Path> UpdateTransaction::move_out_of_the_way(const Path &installed) const {
  // The set-aside folder, then each folder of the path in it, then the file:
  // where a step is taken (a file left by an earlier set-aside where a folder
  // must go, a link, a folder that takes nothing), the first free name
  // beside it, "<name>.1", "<name>.2"..., is used instead.
  std::vector<Path> steps{Path(SET_ASIDE_FOLDER_NAME)};
  for (const Path &step : installed.parent_path())
    steps.push_back(step);
  return move_into(installed, Path(), steps, 0);
}

UpdateTransaction::RollBack UpdateTransaction::roll_back() {
  RollBack report;
  // A journal that may say the update is done would have a later run finish
  // it, half undone: until one that says otherwise is in place, nothing is
  // undone, and the next run finishes the update or undoes it.
  if (stage_ == Stage::unsettled) {
    if (auto failure = write_journal(JournalState::open)) {
      report.failures.push_back(
          SystemError{failure->kind, "the update journal cannot be marked unfinished again (" +
                                         failure->message + "); nothing is undone"});
      return report;
    }
    stage_ = Stage::open;
  }
  for (size_t index = std::min(records_.moves.size(), applied_); index-- > 0;) {
    const PlannedMove &move = records_.moves[index];
    undo(index, report);
    // Folders that this run created go too, innermost first; one that is
    // not empty (a file left in it is told of above) or already gone stays
    // as it is. One that cannot be removed (held, or refused) is not as it
    // was before the update: the journal stays, so that a later run removes
    // it.
    if (move.new_folders > 0)
      for (const Path::string_type &folder : folders_above(relative_of(move), move.new_folders))
        if (auto failure = base_->remove_empty_directory(Path(folder));
            failure && failure->kind != ErrorKind::not_empty &&
            failure->kind != ErrorKind::not_found)
          report.failures.push_back(
              SystemError{failure->kind,
                          "the folder " + quoted(paths_.base / Path(folder)) +
                              ", which the update made, cannot be removed: " + failure->message});
  }
  if (!report.restored())
    return report; // keep the journal and every kept original for next time
  if (auto failure = discard_backup())
    report.failures.push_back(*failure);
  else if (auto failure = forget())
    report.failures.push_back(*failure);
  records_.moves.clear();
  return report;
}

Failure UpdateTransaction::write_journal(JournalState state) {
  records_.state = state;
  return platform::write_file_durably(*base_, journal_, journal_text(records_));
}

platform::Result<UpdateTransaction>
UpdateTransaction::load(const Paths &paths, std::shared_ptr<platform::BaseFolder> files) {
  UpdateTransaction transaction(paths, std::move(files));
  auto text = transaction.base_->read_file(transaction.journal_, MAX_JOURNAL_SIZE);
  if (!text)
    return text.failure();
  auto journal =
      parse_journal(*text, transaction.records_.backup, transaction.records_.done_package);
  if (!journal)
    return SystemError{ErrorKind::invalid_input,
                       "the update journal " + quoted(paths.journal) + " is not readable"};
  // An entry that the list could never have held (a damaged or forged
  // journal) is not moved back.
  const bool folds_case = transaction.base_->folds_case();
  for (PlannedMove &move : journal->moves)
    move.movable = move.movable && !refusal_reason(move.entry, journal->encoding, folds_case);
  transaction.records_ = std::move(*journal);
  transaction.stage_ =
      transaction.records_.state == JournalState::open ? Stage::open : Stage::committed;
  return transaction;
}
