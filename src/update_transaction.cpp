#include "update_transaction.h"

#include "package.h"
#include "platform/memory.h"
#include "run_records.h"
#include "update_transaction_names.h"

#include <algorithm>

using platform::ErrorKind;
using platform::Failure;
using platform::Path;
using platform::SystemError;
using transaction_names::FREE_NAME_TRIES;
using transaction_names::numbered;
using transaction_names::quoted;

namespace {

// What the journal holds, and its text, is in journal.cpp; the undo of the
// moves, and the set-aside of what it finds in their way, in update_undo.cpp.

using platform::TextEncoding;

/// A journal lists every entry of a list, which is read up to a bound of its
/// own; this one leaves room for the rest of each line.
constexpr std::size_t MAX_JOURNAL_SIZE = std::size_t{256} << 20;

} // namespace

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

Failure UpdateTransaction::begin(ListEntries entries, std::string version, TextEncoding encoding,
                                 const std::optional<std::string> &running_image) {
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
  UpdatePlan plan =
      plan_update(*folder_, package_, std::move(entries), journal_.encoding, running_image);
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
