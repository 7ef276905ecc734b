#include "update_transaction.h"

#include "platform/memory.h"
#include "run_records.h"
#include "update_transaction_names.h"

#include <algorithm>
#include <new>

using platform::ErrorKind;
using platform::Failure;
using platform::Path;
using platform::SystemError;
using transaction_names::FREE_NAME_TRIES;
using transaction_names::numbered;
using transaction_names::quoted;

// The undo of an update transaction: what it makes ready before each move
// (`prepare_undo`), the roll-back, newest entry first, and the set-aside of
// what it finds in an original's way. The forward moves are in
// update_transaction.cpp, what the journal holds in journal.cpp.
//
// A roll-back that cannot prove the file at a destination the update's own
// moves it into ".updater_set_aside" when an original must go back there,
// and leaves it in place, the journal kept, when nothing stood there before.

namespace {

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
