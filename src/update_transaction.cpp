#include "update_transaction.h"

#include "package.h"
#include "platform/memory.h"
#include "run_records.h"

#include <algorithm>
#include <new>

using platform::ErrorKind;
using platform::Failure;
using platform::Path;
using platform::SystemError;

namespace {

// What the journal holds, and its text, is in journal.cpp. Here: a roll-back
// that cannot prove the file at a destination the update's own moves it into
// ".updater_set_aside" when an original must go back there, and leaves it in
// place, the journal kept, when nothing stood there before.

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

/// Creates every missing folder of `relative` in `folder`.
Failure create_missing_folders(platform::BaseFolder &folder, const Path &relative) {
  Path made;
  for (const Path &step : relative) {
    if (step.empty())
      continue; // a trailing separator
    platform::append_step(made, step);
    if (auto failure = folder.create_directory(made);
        failure && folder.kind_of(made) != platform::EntryKind::directory)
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

Failure UpdateTransaction::put_back(const Path &installed, const Path &packaged) const {
  // Something has taken the source's place since the check: leave both and
  // say so rather than replace it.
  if (folder_->exists(packaged))
    return SystemError{ErrorKind::already_exists,
                       filled(records::BOTH_THERE, quoted(paths_.base / installed),
                              quoted(paths_.base / packaged))};
  // The package's folders are mostly still there: they are made again only
  // when the move finds one missing.
  Failure failure = folder_->move_no_replace(installed, packaged);
  if (!failure || failure->kind != ErrorKind::not_found)
    return failure;
  if (auto made = create_missing_folders(*folder_, packaged.parent_path()))
    return made;
  return folder_->move_no_replace(installed, packaged);
}

UpdateTransaction::UpdateTransaction(Paths paths, std::shared_ptr<platform::BaseFolder> folder)
    : paths_(std::move(paths)),
      folder_(folder ? std::move(folder) : platform::real_base_folder(paths_.base)),
      package_(paths_.package.lexically_relative(paths_.base)),
      journal_path_(paths_.journal.lexically_relative(paths_.base)),
      journal_temporary_(Path(journal_path_) += ".tmp") {
  journal_.backup = paths_.backup.lexically_relative(paths_.base);
  journal_.done_package = paths_.done_package.lexically_relative(paths_.base);
}

Path UpdateTransaction::relative_of(const PlannedMove &move) const {
  return relative_path_of(journal_.moves.entry(move), journal_.encoding);
}

Failure UpdateTransaction::begin(ListEntries entries, std::string version, TextEncoding encoding) {
  journal_.moves.clear();
  if (entries.size() > MAX_ENTRIES)
    return SystemError{ErrorKind::invalid_input,
                       filled(records::TOO_MANY_ENTRIES, entries.size(), MAX_ENTRIES)};
  journal_.format = Journal::kCurrentVersion;
  journal_.version = std::move(version);
  journal_.encoding = encoding;
  kept_folder_.clear();
  leftovers_.clear();
  // A backup folder left here belongs to an update that was done: nothing
  // needs it, and its names would be taken for this update's. Until one is
  // free, nothing is planned, so a roll-back has nothing to undo.
  auto backup = choose_free_name(paths_.backup.filename());
  if (!backup)
    return backup.failure();
  journal_.backup = std::move(*backup);
  auto done_package = choose_free_name(paths_.done_package.filename());
  if (!done_package)
    return done_package.failure();
  journal_.done_package = std::move(*done_package);
  if (folder_->kind_of(package_) == platform::EntryKind::link)
    return SystemError{ErrorKind::invalid_input,
                       filled(records::PACKAGE_IS_LINK, quoted(paths_.package))};
  running_image_left_ = false;
  // Asked before anything moves: a package may replace the updater itself.
  UpdatePlan plan = plan_update(*folder_, package_, std::move(entries), journal_.encoding,
                                folder_->running_image_identity());
  journal_.moves = std::move(plan.moves);
  refusal_ = std::move(plan.refusal);
  running_image_ = plan.running_image;
  applied_ = 0;
  undo_paths_.clear();
  report_ = RollBack();
  report_failures_ = 0;
  // Kept: a roll-back after a commit that failed writes it again, and may
  // then have no memory to make it.
  journal_.state = JournalState::open;
  open_text_ = journal_text(journal_);
  open_ends_ = journal_ends(open_text_);
  choose_journal_temporary();
  if (auto failure = write_journal_text(open_text_)) {
    // A journal whose last flush failed is in place all the same: the
    // roll-back then finds it, and removes it.
    stage_ = folder_->exists(journal_path_) ? Stage::open : Stage::unrecorded;
    return failure;
  }
  stage_ = Stage::open;
  return folder_->create_directory(journal_.backup);
}

void UpdateTransaction::choose_journal_temporary() {
  // Anything but a file there (a folder, a link) is not this updater's, and
  // stays where it is; a file there is a stopped run's leftover, taken away
  // now, or passed by where it cannot be.
  const Path usual = Path(journal_path_) += ".tmp";
  for (int tried = 0; tried < FREE_NAME_TRIES; ++tried) {
    Path candidate = numbered(usual, tried);
    platform::EntryKind kind = folder_->kind_of(candidate);
    if (kind == platform::EntryKind::file && !folder_->remove_entry(candidate))
      kind = platform::EntryKind::missing;
    if (kind == platform::EntryKind::missing) {
      journal_temporary_ = std::move(candidate);
      return;
    }
  }
  // Every name taken: the write fails at the usual one and says why.
  journal_temporary_ = usual;
}

platform::Result<Path> UpdateTransaction::choose_free_name(const Path &name) {
  Failure failure;
  for (int tried = 0; tried < FREE_NAME_TRIES; ++tried) {
    Path candidate = numbered(name, tried);
    failure = folder_->remove_tree(candidate);
    if (!failure)
      return candidate;
    leftovers_.push_back(*failure);
  }
  return *failure;
}

Failure UpdateTransaction::apply(size_t index) {
  applied_ = std::max(applied_, index + 1);
  const PlannedMove &move = journal_.moves[index];
  if (!move.movable && index + 1 == journal_.moves.size() && refusal_)
    return SystemError{ErrorKind::invalid_input, *refusal_};
  // CLEANUP: nothing of this entry has moved; where memory runs out here,
  // the roll-back has what it needs for every entry before it.
  UndoPaths &undo = prepare_undo(index);
  if (!move.movable)
    return SystemError{ErrorKind::not_found,
                       filled(records::NOT_IN_PACKAGE, quoted(paths_.base / undo.source))};
  if (move.in_place)
    return std::nullopt;

  // Each move goes only to a name that is empty: whatever appears there
  // meanwhile fails the entry instead of being overwritten.
  if (move.replaces) {
    if (folder_->kind_of(undo.destination) == platform::EntryKind::directory)
      return SystemError{ErrorKind::already_exists,
                         filled(records::FOLDER_INSTALLED, quoted(paths_.base / undo.destination))};
    // The new file takes the name as installed, in its letter case, so that
    // the original goes back under it too, even from the journal alone.
    undo.destination = folder_->stored_name(undo.destination);
    if (auto failure = make_kept_folder(undo.kept.parent_path()))
      return failure;
    if (auto failure = folder_->move_no_replace(undo.destination, undo.kept))
      return failure;
  }

  // Outermost first.
  for (auto folder = undo.made_folders.rbegin(); folder != undo.made_folders.rend(); ++folder)
    if (auto failure = folder_->create_directory(*folder);
        failure && folder_->kind_of(*folder) != platform::EntryKind::directory)
      return failure;
  // The move itself tells whether the name is still empty; no look first.
  Failure failure = folder_->move_no_replace(undo.source, undo.destination);
  if (failure && failure->kind == ErrorKind::already_exists)
    return SystemError{ErrorKind::already_exists,
                       filled(records::APPEARED, quoted(paths_.base / undo.destination))};
  return failure;
}

namespace {

/// What `step()` gives, or where memory runs out in it (a folder that the
/// file layer opens anew, say), a failure that says so, as a refused call
/// would be: its words fit in the string itself.
template <typename Step>
Failure out_of_memory_failing(Step step, UpdateTransaction::RollBack &report) noexcept {
  try {
    return step();
  } catch (...) {
    report.out_of_memory = true;
    return SystemError{ErrorKind::other, records::OUT_OF_MEMORY.text()};
  }
}

/// Makes room in `items` for `count` in all, as it grows.
template <typename Item> void make_room(std::vector<Item> &items, std::size_t count) {
  if (items.capacity() < count)
    items.reserve(std::max(count, 2 * items.capacity()));
}

} // namespace

void UpdateTransaction::prepare_recovery() {
  const bool folds_case = folder_->folds_case();
  for (size_t index = 0; index < journal_.moves.size(); ++index) {
    UndoPaths &undo = prepare_undo(index);
    // The new file took the original's name as stored, which is the name
    // that the original goes back under.
    const PlannedMove &move = journal_.moves[index];
    if (folds_case && move.movable && move.replaces && !move.in_place)
      undo.destination = folder_->stored_name(undo.destination);
  }
}

UpdateTransaction::UndoPaths &UpdateTransaction::prepare_undo(size_t index) {
  // Entries are applied in order, each once.
  if (index < undo_paths_.size())
    return undo_paths_[index];
  const PlannedMove &move = journal_.moves[index];
  UndoPaths undo;
  undo.destination = relative_of(move);
  undo.source = package_ / undo.destination;
  if (move.replaces)
    undo.kept = kept_path(index);
  for (const Path::string_type &folder : folders_above(undo.destination, move.new_folders))
    undo.made_folders.emplace_back(folder);
  // Undoing an entry tells at most a file found there and one set aside,
  // two failures (the last for memory running out), and one for each folder
  // that it made; the roll-back two more of its own.
  report_failures_ += 2 + undo.made_folders.size();
  make_room(report_.failures, report_failures_ + 2);
  make_room(report_.foreign, index + 1);
  make_room(report_.moved_aside, index + 1);
  make_room(undo_paths_, index + 1);
  undo_paths_.push_back(std::move(undo));
  return undo_paths_.back();
}

bool UpdateTransaction::package_consumed(const std::optional<ListEntries> &listed) const {
  if (!listed || listed->size() != journal_.moves.size())
    return false;
  // The journal holds the moves in the order that they were made, grouped
  // by folder (or, written by an older run, as listed): grouped alike, both
  // are the same.
  const auto &moves = journal_.moves;
  const bool folds_case = folder_->folds_case();
  const auto in_list = grouped_order(
      listed->size(), [&](size_t i) { return (*listed)[i]; }, journal_.encoding, folds_case);
  const auto in_journal = grouped_order(
      moves.size(), [&](size_t i) { return moves.entry(moves[i]); }, journal_.encoding, folds_case);
  for (size_t i = 0; i < moves.size(); ++i)
    if ((*listed)[in_list[i]] != moves.entry(moves[in_journal[i]]))
      return false;
  bool any = false;
  for (const PlannedMove &move : journal_.moves) {
    if (!move.movable)
      continue;
    // A file in place keeps its second name in the package until it goes.
    if (!move.in_place && folder_->exists(package_ / relative_of(move)))
      return false;
    any = true;
  }
  return any;
}

bool UpdateTransaction::package_left_over(const std::optional<ListEntries> &listed) const {
  return package_consumed(listed) ||
         (journal_.package_in_place && !folder_->exists(package_ / LIST_FILE_NAME));
}

Path UpdateTransaction::kept_path(size_t index) const {
  return kept_original_path(journal_, index);
}

Failure UpdateTransaction::make_kept_folder(const Path &folder) {
  // The backup folder itself is made as the plan is recorded, and a
  // subfolder only once, as the entries come in order. Neither is flushed:
  // a name change reaches the disk only with every one made before it, so
  // no kept original can be there without its folder.
  if (folder == journal_.backup || folder == kept_folder_)
    return std::nullopt;
  if (auto failure = folder_->create_directory(folder);
      failure && folder_->kind_of(folder) != platform::EntryKind::directory)
    return failure;
  kept_folder_ = folder;
  return std::nullopt;
}

Failure UpdateTransaction::commit() {
  // Every move must be on disk before the mark that they are all done.
  if (auto failure = folder_->sync())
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
  const platform::BaseFolder::NoWaiting once(*folder_);
  journal_.package_in_place = folder_->move_no_replace(package_, journal_.done_package).has_value();
  return std::nullopt;
}

Failure UpdateTransaction::mark(JournalState state) { return write_journal(state); }

Failure UpdateTransaction::mark_reporting(std::optional<std::uint64_t> log_end) {
  journal_.log_end = log_end;
  return write_journal(JournalState::reporting);
}

bool UpdateTransaction::put_package_aside() {
  if (journal_.package_in_place)
    journal_.package_in_place =
        folder_->move_no_replace(package_, journal_.done_package).has_value();
  return !journal_.package_in_place;
}

Failure UpdateTransaction::discard_package() { return folder_->remove_tree(journal_.done_package); }

void UpdateTransaction::reopen() {
  // What is left of the package goes back under its name, where the
  // roll-back puts the new files; the list stays beside them, so that a run
  // killed from here on finds a whole package to update from again.
  if (!journal_.package_in_place)
    folder_->move_no_replace(journal_.done_package, package_);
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
  return folder_->remove_tree(journal_.backup);
}

Failure UpdateTransaction::discard_backup_but_running_image(std::size_t image) {
  // Windows refuses to remove the image of a running program under any of
  // its names: tried, it would be retried for seconds and fail all the same.
  const Path image_folder = kept_path(image).parent_path();
  Failure first;
  Path removed_folder;
  for (std::size_t index = 0; index < journal_.moves.size(); ++index) {
    const PlannedMove &move = journal_.moves[index];
    if (!move.replaces || move.in_place || index == image)
      continue;
    const Path kept = kept_path(index);
    Failure failure;
    if (kept.parent_path() == image_folder) {
      failure = folder_->remove_entry(kept);
      if (failure && failure->kind == ErrorKind::not_found)
        failure.reset();
    } else if (kept.parent_path() != removed_folder) {
      removed_folder = kept.parent_path();
      failure = folder_->remove_tree(removed_folder);
    }
    if (failure && !first)
      first = std::move(failure);
  }
  return first;
}

Failure UpdateTransaction::forget() {
  if (auto failure = folder_->remove_entry(journal_path_);
      failure && failure->kind != ErrorKind::not_found)
    return failure;
  return std::nullopt;
}

namespace {

/// Whether `found`, what the folder tells of a file, is the identity
/// `recorded` (its kind's two characters first).
bool is_recorded(const std::optional<std::string> &found, std::string_view recorded) {
  return found && recorded.substr(2) == *found;
}

} // namespace

bool UpdateTransaction::moved_in(size_t index) const {
  const PlannedMove &move = journal_.moves[index];
  const UndoPaths &undo = undo_paths_[index];
  const std::string_view identity = journal_.moves.identity(move);
  const std::string_view kind = identity.substr(0, 2);
  if (kind == NUMBER_IDENTITY)
    return is_recorded(folder_->identity_of(undo.destination), identity);
  if (kind == CONTENTS_IDENTITY) {
    if (!is_recorded(folder_->fingerprint_of(undo.destination), identity))
      return false;
    // The same bytes still in the package: the file here is another copy of
    // them (an original that the update leaves as it was), not the one moved.
    return !is_recorded(folder_->fingerprint_of(undo.source), identity);
  }
  // An older journal, or a file whose identity could not be read: its move
  // happened when its source is gone from the package.
  return folder_->exists(undo.destination) && !folder_->exists(undo.source);
}

void UpdateTransaction::undo_new_file(size_t index, bool ours, RollBack &report) {
  const PlannedMove &move = journal_.moves[index];
  UndoPaths &undo = undo_paths_[index];
  const Path &destination = undo.destination;
  const Path &source = undo.source;
  // Nothing was there before: only the file this entry moved in goes.
  if (ours) {
    if (auto failure = take_out_new_file(index, destination, source))
      report.failures.push_back(std::move(*failure));
  } else if (folder_->exists(destination)) {
    // With the update's own file gone from the package, this one may be
    // it, changed since: the installation is not as it was, and the
    // journal and the package stay to tell what happened.
    if (move.identity_size != 0 && !folder_->exists(source))
      report.failures.push_back(
          SystemError{ErrorKind::already_exists,
                      filled(records::NOT_TOLD_OWN, quoted(paths_.base / destination),
                             quoted(paths_.package))});
    // Where there is no memory to name it in full, it is named as in
    // the installation: its path there is needed no more.
    try {
      report.foreign.push_back(paths_.base / destination);
    } catch (const std::bad_alloc &) {
      report.foreign.push_back(std::move(undo.destination));
    }
  }
}

void UpdateTransaction::undo(size_t index, RollBack &report) {
  const PlannedMove &move = journal_.moves[index];
  if (!move.movable || move.in_place)
    return;
  UndoPaths &undo = undo_paths_[index];
  const Path &destination = undo.destination;
  const Path &source = undo.source;
  const bool ours = moved_in(index);
  if (!move.replaces) {
    undo_new_file(index, ours, report);
    return;
  }
  // The kept original is the mark that this entry was started.
  if (!folder_->exists(undo.kept)) {
    if (ours)
      report.failures.push_back(
          SystemError{ErrorKind::not_found,
                      filled(records::ORIGINAL_MISSING_FROM, quoted(paths_.base / destination),
                             quoted(paths_.base / journal_.backup))});
    else if (!folder_->exists(destination))
      report.failures.push_back(
          SystemError{ErrorKind::not_found,
                      filled(records::ORIGINAL_MISSING, quoted(paths_.base / destination))});
    return;
  }
  // The original goes back under its own name, which the new file took
  // (`destination` is the name as stored).
  if (ours) {
    if (auto failure = take_out_new_file(index, destination, source)) {
      report.failures.push_back(std::move(*failure));
      return;
    }
  } else if (folder_->exists(destination)) {
    // A file that another program put there, or the update's own changed
    // since: neither is lost, and the original goes back all the same.
    auto aside = set_aside(destination);
    if (!aside) {
      report.failures.push_back(aside.failure());
      return;
    }
    report.moved_aside.push_back({paths_.base / destination, paths_.base / *aside});
  }
  if (auto failure = folder_->move_no_replace(undo.kept, destination))
    report.failures.push_back(std::move(*failure));
}

void UpdateTransaction::undo_entry(size_t index, RollBack &report) noexcept {
  try {
    undo(index, report);
    // Folders that this run created go too, innermost first; one that is
    // not empty (a file left in it is told of above) or already gone stays
    // as it is. One that cannot be removed (held, or refused) is not as it
    // was before the update: the journal stays, so that a later run removes
    // it.
    for (const Path &folder : undo_paths_[index].made_folders)
      if (auto failure = folder_->remove_empty_directory(folder);
          failure && failure->kind != ErrorKind::not_empty && failure->kind != ErrorKind::not_found)
        report.failures.push_back(
            SystemError{failure->kind, filled(records::MADE_FOLDER_LEFT,
                                              quoted(paths_.base / folder), failure->message)});
  } catch (...) {
    // Memory ran out: in the file layer (a folder it opens anew), or as a
    // failure above was put in words. Whatever of this entry is not back is
    // as a refused move leaves it, for the journal to tell the next run.
    // Its words fit in the string itself; the room for it was made with
    // the entry's paths, unless this is a roll-back started once more.
    report.out_of_memory = true;
    if (report.failures.size() < report.failures.capacity())
      report.failures.push_back(SystemError{ErrorKind::other, records::OUT_OF_MEMORY.text()});
  }
}

Failure UpdateTransaction::take_out_new_file(size_t index, const Path &installed,
                                             const Path &packaged) const {
  // The package was staged anew since: this update's file goes with the
  // kept originals instead, and the new package stays as it is.
  if (folder_->exists(packaged)) {
    Path beside = kept_path(index);
    // An entry that replaced nothing has no subfolder of its own made yet.
    if (auto failure = create_missing_folders(*folder_, beside.parent_path()))
      return failure;
    return folder_->move_replace(installed, beside += ".new");
  }
  return put_back(installed, packaged);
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

// Each step of the way taken under its own name or the first free one, with
// what a failure at each means: clearer read down in one place than split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
platform::Result<Path> UpdateTransaction::set_aside_into(const Path &installed, const Path &folder,
                                                         const std::vector<Path> &steps,
                                                         size_t step) const {
  const auto all_taken = [&](const Path &name) {
    return SystemError{ErrorKind::already_exists,
                       filled(records::NO_FREE_NAME, quoted(paths_.base / installed),
                              quoted(paths_.base / SET_ASIDE_FOLDER_NAME),
                              quoted(paths_.base / folder / name))};
  };
  if (step == steps.size()) {
    // The file itself: the first free name.
    for (int tried = 0; tried < FREE_NAME_TRIES; ++tried) {
      const Path aside = folder / numbered(installed.filename(), tried);
      if (folder_->exists(aside))
        continue;
      Failure failure = folder_->move_no_replace(installed, aside);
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
    platform::EntryKind kind = folder_->kind_of(candidate);
    bool made = false;
    if (kind == platform::EntryKind::missing) {
      Failure failure = folder_->create_directory(candidate);
      kind = folder_->kind_of(candidate);
      if (failure && kind != platform::EntryKind::directory) {
        if (failure->kind == ErrorKind::already_exists)
          continue;
        return *failure; // the folder above takes nothing: its caller decides
      }
      made = !failure;
    }
    if (kind != platform::EntryKind::directory)
      continue; // a file, a link or anything else that is no folder stays as it is
    auto moved = set_aside_into(installed, candidate, steps, step + 1);
    if (moved)
      return moved;
    // A folder made just now that takes nothing in tells of the file or the
    // volume, not of a name: no other name would do better.
    if (made) {
      folder_->remove_empty_directory(candidate);
      return moved;
    }
    if (!refuses_entries(moved.failure()))
      return moved;
  }
  return all_taken(steps[step]);
}

platform::Result<Path> UpdateTransaction::set_aside(const Path &installed) const {
  // The set-aside folder, then each folder of the path in it, then the file:
  // where a step is taken (a file left by an earlier set-aside where a folder
  // must go, a link, a folder that takes nothing), the first free name
  // beside it, "<name>.1", "<name>.2"..., is used instead.
  std::vector<Path> steps{Path(SET_ASIDE_FOLDER_NAME)};
  for (const Path &step : installed.parent_path())
    steps.push_back(step);
  return set_aside_into(installed, Path(), steps, 0);
}

UpdateTransaction::RollBack UpdateTransaction::roll_back() {
  // What the system's calls take on the way (the file layer's paths and
  // folders) comes from the reserve where the heap has none left.
  const platform::ReserveInUse reserve;
  // Its room made before anything moved; a roll-back started once more
  // makes its own.
  RollBack report = std::move(report_);
  report_ = RollBack();
  // A journal that may say the update is done would have a later run finish
  // it, half undone: until one that says otherwise is in place, nothing is
  // undone, and the next run finishes the update or undoes it.
  if (stage_ == Stage::unsettled) {
    if (auto failure = out_of_memory_failing(
            [&] {
              journal_.state = JournalState::open;
              if (open_text_.empty())
                return write_journal(JournalState::open);
              restore_journal_ends(open_text_, open_ends_);
              return write_journal_text(open_text_);
            },
            report)) {
      report.failures.push_back(out_of_memory_failing(
                                    [&]() -> Failure {
                                      return SystemError{
                                          failure->kind,
                                          filled(records::JOURNAL_NOT_REOPENED, failure->message)};
                                    },
                                    report)
                                    .value_or(std::move(*failure)));
      return report;
    }
    stage_ = Stage::open;
  }
  for (size_t index = std::min(undo_paths_.size(), applied_); index-- > 0;)
    undo_entry(index, report);
  if (!report.restored())
    return report; // keep the journal and every kept original for next time
  // Every entry is back: what the folder of kept originals still holds
  // (its subfolders, a new file set beside them) is needed no more.
  Failure failure = out_of_memory_failing([&] { return discard_backup(); }, report);
  journal_.moves.clear();
  undo_paths_.clear();
  if (failure && !report.out_of_memory) {
    // It cannot go now (held): the journal, written again to name no move,
    // has the next run remove it, and undo nothing again. Where that cannot
    // be written, the journal as it was has the next run undo every move
    // once more, which finds each back.
    if (Failure written =
            out_of_memory_failing([&] { return write_journal(JournalState::open); }, report))
      report.failures.push_back(std::move(*failure));
    else
      report.backup_left = std::move(failure);
    return report;
  }
  if (!failure)
    failure = out_of_memory_failing([&] { return forget(); }, report);
  if (failure)
    report.failures.push_back(std::move(*failure));
  return report;
}

Failure UpdateTransaction::write_journal(JournalState state) {
  journal_.state = state;
  // The moves' lines as `begin` wrote them stay, in the text kept for the
  // roll-back: only the lines around them are written again, so that a
  // large update's text is never held twice.
  if (!open_text_.empty() && !journal_.moves.empty()) {
    rewrite_journal_text(open_text_, journal_);
    return write_journal_text(open_text_);
  }
  return write_journal_text(journal_text(journal_));
}

Failure UpdateTransaction::write_journal_text(std::string_view text) {
  return platform::write_file_durably(*folder_, journal_path_, journal_temporary_, text);
}

platform::Result<UpdateTransaction>
UpdateTransaction::load(const Paths &paths, std::shared_ptr<platform::BaseFolder> folder) {
  UpdateTransaction transaction(paths, std::move(folder));
  // What is refused as no journal at all (a FIFO, a link, a second name of
  // another file, a file far too large) is told as invalid input; a journal
  // file whose text is damaged or of an unknown format is not.
  auto text = transaction.folder_->read_file(transaction.journal_path_, MAX_JOURNAL_SIZE);
  if (!text)
    return text.failure();
  auto journal =
      parse_journal(*text, transaction.journal_.backup, transaction.journal_.done_package);
  if (!journal)
    return SystemError{ErrorKind::other,
                       filled(records::JOURNAL_NOT_READABLE, quoted(paths.journal))};
  // An entry that the list could never have held (a damaged or forged
  // journal) is not moved back.
  const bool folds_case = transaction.folder_->folds_case();
  for (PlannedMove &move : journal->moves)
    move.movable =
        move.movable && !refusal_reason(journal->moves.entry(move), journal->encoding, folds_case);
  transaction.journal_ = std::move(*journal);
  transaction.stage_ =
      transaction.journal_.state == JournalState::open ? Stage::open : Stage::committed;
  transaction.choose_journal_temporary();
  // An open one is undone: what that needs is made now, before anything
  // moves back, as it was for each entry before its move.
  if (transaction.stage_ == Stage::open)
    transaction.prepare_recovery();
  return transaction;
}

namespace {

/// The entry index that `name` gives in decimal, as `std::to_string` writes
/// it, and whether ".new" follows it; nothing for any other name.
std::optional<std::pair<std::size_t, bool>> index_in_name(const Path::string_type &name) {
  using Char = Path::value_type;
  constexpr Char NEW_SUFFIX[] = {'.', 'n', 'e', 'w'};
  std::size_t digits = 0;
  std::size_t index = 0;
  for (; digits < name.size() && name[digits] >= '0' && name[digits] <= '9'; ++digits) {
    // More digits than any index has.
    if (digits == 9)
      return std::nullopt;
    index = index * 10 + static_cast<std::size_t>(name[digits] - '0');
  }
  if (digits == 0 || (name[0] == '0' && digits > 1))
    return std::nullopt;
  const auto rest = std::basic_string_view<Char>(name).substr(digits);
  if (rest.empty())
    return std::make_pair(index, false);
  if (rest == std::basic_string_view<Char>(NEW_SUFFIX, 4))
    return std::make_pair(index, true);
  return std::nullopt;
}

} // namespace

bool UpdateTransaction::accounts_for(const Path::string_type &name,
                                     std::optional<std::size_t> subfolder) const {
  const auto named = index_in_name(name);
  if (!named)
    return false;
  const auto [index, is_new] = *named;
  const std::size_t per_folder = kept_originals_per_subfolder(journal_);
  const std::size_t count = journal_.moves.size();
  // A subfolder of the backup folder, for the entries that it holds.
  if (per_folder != 0 && !subfolder)
    return !is_new && index < (count + per_folder - 1) / per_folder;
  if (index >= count || (subfolder && (per_folder == 0 || index / per_folder != *subfolder)))
    return false;
  // Any entry's new file may be set beside the kept originals; an original
  // is kept only for an entry that replaces one.
  const PlannedMove &move = journal_.moves[index];
  return is_new || (move.replaces && !move.in_place);
}

Failure UpdateTransaction::unaccounted_kept_original() const {
  if (journal_.format >= Journal::kFirstSealedVersion ||
      folder_->kind_of(journal_.backup) != platform::EntryKind::directory)
    return std::nullopt;
  // Each folder is listed where the system lists one; a name that the
  // journal does not account for is what it lost.
  const std::size_t most_names = 2 * journal_.moves.size() + 2;
  if (const auto listed = folder_->names_in(journal_.backup, most_names))
    return unaccounted_among(*listed);
  return unaccounted_looked_up();
}

SystemError UpdateTransaction::not_accounted_for(const Path &found) const {
  return SystemError{
      ErrorKind::invalid_input,
      filled(records::JOURNAL_CUT_SHORT, quoted(paths_.journal), quoted(paths_.base / found))};
}

Failure UpdateTransaction::unaccounted_among(const std::vector<Path::string_type> &listed) const {
  // Only a name that this updater gives is a sign of a lost entry: what
  // another program leaves in any folder (Explorer's Thumbs.db) is not.
  const std::size_t per_folder = kept_originals_per_subfolder(journal_);
  for (const Path::string_type &name : listed) {
    const auto named = index_in_name(name);
    if (!named)
      continue;
    if (!accounts_for(name, std::nullopt))
      return not_accounted_for(journal_.backup / name);
    if (per_folder == 0)
      continue;
    const Path folder = journal_.backup / name;
    const auto inside = folder_->names_in(folder, 2 * per_folder + 2);
    if (!inside)
      return not_accounted_for(folder);
    for (const Path::string_type &kept : *inside)
      if (index_in_name(kept) && !accounts_for(kept, named->first))
        return not_accounted_for(folder / kept);
  }
  return std::nullopt;
}

Failure UpdateTransaction::unaccounted_looked_up() const {
  // Each name that a lost entry would have is looked up: every subfolder
  // past the journal's, and every name past its last entry in its own
  // subfolder; where there are no subfolders, a thousand names past it.
  const std::size_t per_folder = kept_originals_per_subfolder(journal_);
  const std::size_t count = journal_.moves.size();
  const std::size_t last_subfolder = per_folder == 0 ? 0 : count / per_folder;
  if (per_folder != 0)
    for (std::size_t subfolder = last_subfolder + (count % per_folder == 0 ? 0 : 1);
         subfolder * per_folder < MAX_ENTRIES; ++subfolder)
      if (const Path found = journal_.backup / std::to_string(subfolder); folder_->exists(found))
        return not_accounted_for(found);
  const std::size_t end = per_folder == 0 ? count + 1000 : (last_subfolder + 1) * per_folder;
  for (std::size_t index = count; index < end; ++index) {
    const Path kept = kept_path(index);
    if (folder_->exists(kept))
      return not_accounted_for(kept);
    if (Path beside = kept; folder_->exists(beside += ".new"))
      return not_accounted_for(beside);
  }
  return std::nullopt;
}
