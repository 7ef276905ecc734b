#include "run_protocol.h"

#include "package.h"
#include "run_records.h"

#include <new>

using platform::Failure;
using platform::Path;
using platform::SystemError;

// What is on disk after each step of a run, and what the next run does when
// this one ends there (killed, or its power cut). The journal is the mark:
// without one, no update is half done.
//
//   step                            on disk                         the next run
//   ------------------------------  ------------------------------  ----------------------------
//   plan (`begin`), until the       the installation as it was,     updates from the package
//   journal is written              the package whole; no journal   anew
//   moves (`apply`)                 journal "open"; each moved      waits for the manager, puts
//                                   entry's original in the kept    every original back and
//                                   originals, its new file in      every new file into the
//                                   place; the rest in the package  package, removes the journal,
//                                                                   then updates anew
//   commit                          every file in place, flushed;   reports the update done,
//                                   journal "committed"; the        then removes the kept
//                                   package moved to its finished   originals, the finished
//                                   name (or still in place, every  package (or the package in
//                                   listed file gone from it)       place), the marker, the
//                                                                   journal
//   the report                      as above; journal "reporting",  reports the update unless the
//                                   with the log file's size, then  log file grew past that size
//                                   the success record, then        ("reporting"), or at all
//                                   journal "reported" (saying too  ("reported"), and removes the
//                                   whether the package stayed in   rest
//                                   place)
//   clean-up (`remove_temp_files`)  the marker going; the journal,  as above
//                                   the finished package and the
//                                   kept originals stay
//   the manager started, then       the finished package going,     as above
//   `discard_kept_originals`        then the kept originals, then
//                                   the journal
//   the manager cannot be started   journal "open" again, the       as for the moves above
//   (`undo_update`)                 package back under its name,
//                                   the files going back as in a
//                                   roll-back
//   a run that ended with something journal "finished": what is     removes it without a record
//   left (one that could not be     left of the package, the kept
//   removed, the kept original that originals or the marker
//   is the running updater)
//   a failed update, rolled back    as before the update; no        nothing of this update (its
//                                   journal; the package removed    package is gone)
//                                   by the clean-up
//   an update stopped on request    as before the update; no        updates from the package
//   and undone                      journal; the package and the    anew
//                                   marker in place
//   a roll-back that cannot finish  journal "open", the kept        waits for the manager and
//                                   originals and the package kept  rolls back from the journal
//                                   (a commit whose mark could not  finishes or undoes the update,
//                                   be settled undoes nothing)      by the journal that it finds
//   a clean-up that cannot finish   journal "finished" kept         finishes the clean-up

std::string cause_of(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc &) {
    return records::OUT_OF_MEMORY.text();
  } catch (const std::exception &exception) {
    return exception.what();
  } catch (...) {
    return records::UNKNOWN_EXCEPTION.text();
  }
}

namespace {

/// What stopped `step` unexpectedly, as the exception being handled tells
/// it: where memory runs out as that is told, "out of memory" alone, which
/// takes no allocation.
SystemError unexpected_failure(const char *step) noexcept {
  try {
    return SystemError{platform::ErrorKind::other,
                       filled(records::STEP_STOPPED, step, cause_of(std::current_exception()))};
  } catch (...) {
    return SystemError{platform::ErrorKind::other, records::OUT_OF_MEMORY.text()};
  }
}

/// The version that the success record names: "new" when there is no text.
std::string reported_version(std::string text) { return text.empty() ? "new" : std::move(text); }

} // namespace

RunProtocol::RunProtocol(Path base, std::shared_ptr<platform::BaseFolder> folder, Events &events)
    : base_path_(std::move(base)), journal_path_(base_path_ / JOURNAL_FILE_NAME),
      folder_(folder ? std::move(folder) : platform::real_base_folder(base_path_)),
      events_(events) {}

void RunProtocol::run(Manager &manager) {
  // Until the run has started the manager itself, whatever stops it
  // unexpectedly still starts it, as a run that finds no package does: only
  // a manager that does not end in time and an installation that may be left
  // half updated end a run without it, and only once is it started.
  bool start_due = true;
  try {
    retried_once([&] { look_for_interrupted_update(); });
    events_.begin_records();
    // A request to stop is looked at between the steps, and before each move
    // (in `apply_update`): whatever step is in hand ends first. A recovery is
    // made to be started again from what is on disk.
    const Recovery recovery = retried_once([&] { return recover_interrupted_update(manager); });
    if (recovery == Recovery::manager_running)
      return;
    if (recovery == Recovery::done && !events_.stop_before_update() && check_update_files_dir()) {
      if (!check_norvo_manager_process(manager))
        return;
      if (!events_.stop_before_update()) {
        do_update_files();
        remove_temp_files();
      }
    }
    start_due = false;
    // The update undone, the previous manager, whose original is still
    // kept, is put back and started; whether it was.
    const auto start_previous = [&] {
      start_due = true;
      undo_update();
      start_due = false;
      return manager.start(manager_may_start_);
    };
    const bool started = manager.start(manager_may_start_);
    if (!started && updated_manager()) {
      // Its new executable is gone (a scanner's quarantine) or refused.
      events_.updated_manager_not_started();
      start_previous();
    } else if (started && committed_transaction_) {
      // On probation: a manager that the update broke (a library that the
      // package forgot, a crash at its start) ends at once, and the kept
      // originals can still bring the previous one back. Once only: the
      // previous manager is watched, and not started again.
      // A manager that has staged a newer package meanwhile ran, whatever it
      // ended with: its update stays, and so does that package.
      const auto end = manager.watch_start();
      if (end && end->broken && !package_staged_since()) {
        events_.updated_manager_broken(end->status);
        if (start_previous()) {
          const auto again = manager.watch_start();
          if (again && again->broken)
            events_.previous_manager_broken(again->status);
        }
      }
    }
    discard_kept_originals();
  } catch (...) {
    events_.run_stopped(std::current_exception());
    if (start_due)
      manager.start(manager_may_start_);
  }
}

UpdateTransaction::Paths RunProtocol::transaction_paths() const {
  return {base_path_, base_path_ / PACKAGE_FOLDER_NAME, journal_path(),
          base_path_ / BACKUP_FOLDER_NAME, base_path_ / DONE_PACKAGE_NAME};
}

bool RunProtocol::check_update_files_dir() {
  // What is left of a finished update's package, which could not be
  // removed (the log has said so), is no update.
  if (package_ == PackageState::left_over)
    return false;
  if (!folder_->exists(PACKAGE_FOLDER_NAME)) {
    events_.package_missing();
    return false;
  }
  events_.package_found();
  if (!folder_->exists(Path(PACKAGE_FOLDER_NAME) / LIST_FILE_NAME)) {
    events_.list_missing();
    return false;
  }
  events_.list_found();
  return true;
}

bool RunProtocol::check_norvo_manager_process(Manager &manager) {
  if (!folder_->exists(MANAGER_FILE_NAME)) {
    events_.executable_missing();
    return false;
  }
  events_.executable_found();
  return manager.wait_until_ended();
}

ListedEntries RunProtocol::load_delta_files_list() const {
  auto text = folder_->read_file(Path(PACKAGE_FOLDER_NAME) / LIST_FILE_NAME, MAX_LIST_FILE_SIZE);
  if (!text)
    throw text.failure();
  ListedEntries listed;
  listed.encoding = platform::drop_byte_order_mark(*text);
  listed.entries = ListEntries(std::move(*text));
  return listed;
}

std::string RunProtocol::load_update_version() const {
  auto text =
      folder_->read_file(Path(PACKAGE_FOLDER_NAME) / VERSION_FILE_NAME, MAX_VERSION_FILE_SIZE);
  if (!text)
    throw text.failure();
  const platform::TextEncoding encoding = platform::drop_byte_order_mark(*text);
  return platform::native_from_text(*text, encoding);
}

Failure RunProtocol::apply_update(UpdateTransaction &transaction, ListedEntries listed,
                                  const std::string &version) {
  // The updater's own image, asked before anything moves: a package may
  // replace the updater itself.
  Failure failure = transaction.begin(std::move(listed.entries), version, listed.encoding,
                                      platform::running_image_identity());
  for (const SystemError &leftover : transaction.leftovers())
    events_.leftover_passed(leftover);
  bool stop_taken = false;
  for (size_t i = 0; !failure && i < transaction.planned(); ++i) {
    // Asked to stop, the update goes the shorter way to a whole
    // installation: on with the moves that remain, or back over those done.
    if (!stop_taken && events_.stop_requested()) {
      stop_taken = true;
      if (i == 0) {
        // Nothing has moved: the update has not begun, and its plan goes
        // without a word.
        events_.stop_before_update();
        package_ = PackageState::stopped;
        return std::nullopt;
      }
      const bool finishing = transaction.planned() - i <= i;
      events_.stopping(i, transaction.planned(), finishing);
      if (!finishing) {
        package_ = PackageState::stopped;
        return std::nullopt;
      }
    }
    failure = transaction.apply(i);
    if (!failure)
      events_.moved(platform::native_from_text(transaction.entry(i), transaction.encoding()));
  }
  if (!failure)
    failure = transaction.commit();
  return failure;
}

void RunProtocol::do_update_files() {
  ListedEntries listed;
  try {
    listed = load_delta_files_list();
  } catch (const SystemError &failure) {
    events_.update_failed(failure);
    return;
  }
  std::string version;
  try {
    version = load_update_version();
  } catch (const SystemError &failure) {
    events_.version_unreadable(failure);
  }
  version = reported_version(std::move(version));

  UpdateTransaction transaction(transaction_paths(), folder_);
  Failure failure;
  // From the first move until the commit or the roll-back's end, the
  // installation may be mixed.
  manager_may_start_ = false;
  try {
    failure = apply_update(transaction, std::move(listed), version);
  } catch (...) {
    // Whatever stops the update between its plan and its commit (memory
    // running out, anything unexpected) fails it as a refused move does: it
    // is undone here, before the manager can start on a mixed installation.
    failure = unexpected_failure("the update");
  }
  if (package_ == PackageState::stopped) {
    // CLEANUP: the moves done are undone; the package, whole again, and
    // the marker stay for the next run, as they do for its recovery where
    // the roll-back could not finish.
    roll_back(transaction, transaction.moved_any());
    return;
  }
  if (failure) {
    events_.update_failed(*failure);
    // Before its plan is recorded, an update has changed nothing.
    if (transaction.journaled() && !roll_back(transaction))
      package_ = PackageState::needed;
    else
      manager_may_start_ = true;
    return;
  }
  manager_may_start_ = true;
  // CLEANUP: every file is in place and the journal says so; the kept
  // originals stay until the manager is started (`discard_kept_originals`).
  report(transaction);
  committed_transaction_.emplace(std::move(transaction));
}

void RunProtocol::report(UpdateTransaction &transaction) {
  // CLEANUP: the journal says "reporting", with the log file's size, before
  // the record: a run killed from here on has the next one report the
  // update only if the log did not grow past that size. Once the journal
  // says "reported", no later run looks. Where it cannot say "reporting" (a
  // full disk), the record is written all the same, and a run killed before
  // the journal says more has the next one write it a second time.
  transaction.mark_reporting(events_.log_end());
  events_.updated(reported_version(transaction.version()));
  // A recovery started again (memory ran out in the mark below) finds the
  // journal still "reporting": this run has written the record.
  reported_ = true;
  transaction.mark(JournalState::reported);
}

bool RunProtocol::reported_in_log(const UpdateTransaction &transaction) {
  // Between the journal's "reporting" and its next stage, a run writes
  // nothing to the log but the success record (and the log's note of a
  // console that held it): the log grown past its recorded size has it,
  // unless another program wrote there since, which the text read back
  // tells. The size is the log file's as this run found it, before its own
  // records and before an older log was moved aside. A record whose run
  // wrote no log file, or that a power cut took from it, is written again.
  if (reported_)
    return true;
  const auto before = transaction.log_end();
  const auto found = events_.log_end_found();
  if (!before || !found || *found <= *before)
    return false;
  return events_.log_found_reports(*before).value_or(true);
}

bool RunProtocol::report_roll_back(const UpdateTransaction::RollBack &roll_back,
                                   bool tell_restored) {
  for (const Path &foreign : roll_back.foreign)
    events_.foreign_file_left(foreign);
  for (const UpdateTransaction::RollBack::MovedAside &aside : roll_back.moved_aside)
    events_.foreign_file_set_aside(aside.from, aside.to);
  if (roll_back.restored()) {
    if (tell_restored)
      events_.restored();
    if (roll_back.backup_left)
      events_.kept_originals_left(*roll_back.backup_left);
    return true;
  }
  for (const SystemError &undone : roll_back.failures)
    events_.restore_failed(undone);
  events_.restore_pending(journal_path());
  return false;
}

bool RunProtocol::roll_back(UpdateTransaction &transaction, bool tell_restored) {
  for (int attempt = 0;; ++attempt) {
    try {
      UpdateTransaction::RollBack report = transaction.roll_back();
      // Every undone move is on disk; what is not in place is recorded now.
      // Where the program's own memory ran out on the way (the file layer
      // opening a folder anew), the roll-back went on with the other entries,
      // and what it left is the next run's to finish before the manager
      // starts, as for a roll-back that was stopped.
      manager_may_start_ = !report.out_of_memory;
      return report_roll_back(report, tell_restored);
    } catch (...) {
      // A roll-back starts from what is on disk, as the next run's would: a
      // shortage that passes lets a second one finish.
      if (attempt == 0)
        continue;
      // The roll-back itself was stopped: its journal stays, and the next
      // run finishes it before the manager starts.
      events_.restore_failed(unexpected_failure("the roll-back"));
      try {
        events_.restore_pending(journal_path());
      } catch (...) {
      }
      return false;
    }
  }
}

void RunProtocol::remove_temp_files() {
  if (package_ == PackageState::stopped)
    return;
  // A finished update's package waits until the manager is started: a hold
  // on it must not keep the manager down. A failed update's goes now, unless
  // a roll-back that could not finish needs it.
  const bool keep = package_ == PackageState::needed || committed_transaction_;
  const bool removed = clean_up(keep ? Package::keep : Package::remove, nullptr);
  if (package_ != PackageState::needed)
    package_ = removed ? PackageState::waiting : PackageState::left;
}

bool RunProtocol::updated_manager() const {
  if (!committed_transaction_)
    return false;
  // Entries compared as the plan compares them: "./norvo_manager.exe", or
  // another case of it where the volume folds case, is the manager too.
  const bool folds_case = folder_->folds_case();
  const Path::string_type manager = platform::name_key(MANAGER_FILE_NAME, folds_case);
  for (size_t i = 0; i < committed_transaction_->planned(); ++i)
    if (platform::name_key(committed_transaction_->relative_path(i), folds_case) == manager)
      return true;
  return false;
}

bool RunProtocol::package_staged_since() const {
  // The commit moved the update's own package to its finished name.
  return committed_transaction_ && committed_transaction_->has_done_package() &&
         folder_->exists(PACKAGE_FOLDER_NAME);
}

bool RunProtocol::undo_update() {
  if (!committed_transaction_)
    return false;
  UpdateTransaction transaction = std::move(*committed_transaction_);
  committed_transaction_.reset();
  // CLEANUP: the journal says open again before anything moves back; a run
  // killed from here on has the next one finish the roll-back and update
  // from the package anew.
  transaction.reopen();
  const bool restored = roll_back(transaction);
  if (!restored)
    package_ = PackageState::needed;
  // The package goes as after any failed update.
  remove_temp_files();
  return restored;
}

void RunProtocol::discard_kept_originals() {
  if (!committed_transaction_)
    return;
  UpdateTransaction &transaction = *committed_transaction_;
  // CLEANUP: the manager has been started; a run killed from here on leaves
  // the journal, which has the next run remove what is left and report
  // nothing again. What is left of the package goes first: a hold on it
  // never kept the manager down.
  bool left = package_ == PackageState::left;
  auto remove = [&](Failure failure) {
    if (failure) {
      events_.cleanup_failed(*failure);
      left = true;
    }
  };
  if (!transaction.put_package_aside())
    remove(folder_->remove_tree(PACKAGE_FOLDER_NAME));
  remove(transaction.discard_package());
  remove(transaction.discard_backup());
  // Where some of the package or of the kept originals is left, the journal
  // stays so that the next run removes it, without a record of its own: this
  // run has said what it could not remove. The updater's own image, kept
  // aside, is left without a try: its system may not let it go while it runs.
  if (!left && !transaction.running_image_left())
    remove(transaction.forget());
  else
    transaction.mark(JournalState::finished);
  committed_transaction_.reset();
}

bool RunProtocol::clean_up(Package package, UpdateTransaction *committed) {
  bool removed = true;
  auto remove = [&](Failure failure) {
    if (failure) {
      events_.cleanup_failed(*failure);
      removed = false;
    }
  };
  // After a roll-back that could not finish, the files it moved back into
  // the package are the ones that the next run's recovery puts in place.
  if (package == Package::remove)
    remove(folder_->remove_tree(PACKAGE_FOLDER_NAME));
  if (committed)
    remove(committed->discard_package());
  // Whatever the marker is, a folder too, it goes.
  if (folder_->exists(REBOOT_MARKER_NAME))
    remove(folder_->remove_tree(REBOOT_MARKER_NAME));
  // The journal of a finished update goes last: until then, a run killed
  // here has the next one finish this clean-up.
  if (committed && removed && !committed->has_backup())
    remove(committed->forget());
  return removed;
}

void RunProtocol::look_for_interrupted_update() {
  manager_may_start_ = !folder_->exists(JOURNAL_FILE_NAME);
}

bool RunProtocol::no_journal_file(const SystemError &failure) const {
  // A journal that cannot be read now (held, a failing disk) or whose text
  // is damaged may hide a half-made update: the manager is not started on
  // it until a run can read it (or it is removed). What is no journal file
  // at all (a folder, a FIFO, a link, a second name of another file: put
  // there by another program) tells of no update, and the manager starts.
  using platform::ErrorKind;
  const platform::EntryKind there = folder_->kind_of(JOURNAL_FILE_NAME);
  return failure.kind == ErrorKind::invalid_input || failure.kind == ErrorKind::is_a_link ||
         failure.kind == ErrorKind::is_a_directory || there == platform::EntryKind::directory ||
         there == platform::EntryKind::link;
}

RunProtocol::Recovery RunProtocol::recover_interrupted_update(Manager &manager) {
  if (!folder_->exists(JOURNAL_FILE_NAME)) {
    manager_may_start_ = true;
    return Recovery::done;
  }
  auto transaction = UpdateTransaction::load(transaction_paths(), folder_);
  if (!transaction) {
    // Recorded: the operator checks the installation by hand.
    events_.journal_unreadable(transaction.failure());
    manager_may_start_ = no_journal_file(transaction.failure());
    return Recovery::failed;
  }

  if (auto unaccounted = transaction->unaccounted_kept_original()) {
    // An older journal cut short: what it names is not all that the update
    // did, so nothing is put back or removed by it, and the manager is held
    // back as for any journal that cannot be read.
    events_.journal_unreadable(*unaccounted);
    manager_may_start_ = false;
    return Recovery::failed;
  }
  if (!transaction->committed() && transaction->planned() == 0) {
    // A roll-back that put every file back and could not remove its folder
    // of kept originals (held) left its journal naming no move: nothing was
    // interrupted, and only that folder and the journal are left to remove.
    // Where they still cannot go, the journal stays for the next run.
    manager_may_start_ = true;
    transaction->roll_back();
    return Recovery::done;
  }
  if (!transaction->committed()) {
    manager_may_start_ = false;
    // The files to put back may be the running manager's.
    if (!manager.wait_until_ended())
      return Recovery::manager_running;
    events_.interrupted_open();
    return roll_back(*transaction) ? Recovery::done : Recovery::failed;
  }
  // Every file of a finished update is in place.
  manager_may_start_ = true;
  // A finished update touches none of the manager's files: the manager that
  // its run started may be running now, and is not waited for.
  // The package in place is this update's only when the run ended before
  // putting it out of the way; otherwise it was staged since.
  std::optional<ListEntries> listed;
  try {
    if (folder_->exists(Path(PACKAGE_FOLDER_NAME) / LIST_FILE_NAME))
      listed = std::move(load_delta_files_list().entries);
  } catch (const SystemError &) {
  }
  const bool package_in_place = transaction->package_left_over(listed);
  switch (transaction->state()) {
  case JournalState::open:
  case JournalState::committed:
    if (package_in_place || transaction->has_done_package()) {
      events_.interrupted_committed();
      report(*transaction);
      break;
    }
    // The run had removed the package, so it had reported the update (an
    // older updater's journal says no more), and went on.
    [[fallthrough]];
  case JournalState::reporting:
    if (transaction->state() == JournalState::reporting && !reported_in_log(*transaction)) {
      events_.interrupted_committed();
      report(*transaction);
      break;
    }
    [[fallthrough]];
  case JournalState::reported:
    // The run was killed after its report, mostly while it removed its kept
    // originals after starting the manager: what is left is those, its
    // journal, perhaps its marker or its package.
    events_.interrupted_reported();
    break;
  case JournalState::finished:
    // The run ended, having said what it could not remove: what is left
    // goes without a record.
    break;
  }
  Failure failure = transaction->discard_backup();
  if (failure)
    events_.cleanup_failed(*failure);
  else
    clean_up(package_in_place ? Package::remove : Package::keep, &*transaction);
  if (folder_->exists(JOURNAL_FILE_NAME))
    transaction->mark(JournalState::finished);
  note_package_left_over(package_in_place);
  return Recovery::done;
}

void RunProtocol::note_package_left_over(bool package_in_place) {
  // What is left of its package, if it could not go, is no new update.
  package_ = package_in_place && folder_->exists(PACKAGE_FOLDER_NAME) ? PackageState::left_over
                                                                      : PackageState::waiting;
}
