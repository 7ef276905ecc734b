#pragma once

#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "update_transaction.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The largest list and version files that are read: far above any real
/// package, and small enough that reading one never exhausts memory.
constexpr std::size_t MAX_LIST_FILE_SIZE = std::size_t{32} << 20;
constexpr std::size_t MAX_VERSION_FILE_SIZE = std::size_t{4} << 20;

/// What an exception that stopped a step says of its cause.
std::string cause_of(const std::exception_ptr &failure);

/// `step()`, done once more where memory ran out the first time: a shortage
/// that passes is no answer about the disk.
template <typename Step> auto retried_once(Step step) {
  try {
    return step();
  } catch (const std::bad_alloc &) {
  }
  return step();
}

/// The entries of a list file, in order, and the encoding of their text.
struct ListedEntries {
  ListEntries entries;
  platform::TextEncoding encoding = platform::TextEncoding::native;
};

/// The order of a run once it holds the lock, in one place, and the steps of
/// it that change the installation: the recovery of an interrupted update,
/// the wait for the manager, the update with its commit or its roll-back, the
/// clean-up, the manager's start and the late discard of the kept originals.
/// Every file is reached through the installation's folder (the real one, or
/// a test's model of a disk), the manager through `Manager`; what happens is
/// told to `Events`, as it happens.
class RunProtocol {
public:
  /// What the protocol tells the run, in the order it happens: the run turns
  /// each into its records. Each does nothing unless overridden.
  class Events {
  public:
    virtual ~Events() = default;
    /// The run's first step is done: whether an update is half done is known
    /// (see `manager_may_start`), and nothing has been told yet. The run
    /// opens its records here.
    virtual void begin_records() {}
    /// Asked between the steps before the update: whether the run has been
    /// asked to stop, which it then records once. No update is tried then.
    virtual bool stop_before_update() { return false; }
    /// What `check_update_files_dir` found: the package folder missing, or
    /// there; then its list file missing, or there.
    virtual void package_missing() {}
    virtual void package_found() {}
    virtual void list_missing() {}
    virtual void list_found() {}
    /// What `check_norvo_manager_process` found of the manager's executable.
    virtual void executable_missing() {}
    virtual void executable_found() {}
    /// The update cannot go on: the list cannot be read, or an entry failed.
    virtual void update_failed(const platform::SystemError &) {}
    virtual void version_unreadable(const platform::SystemError &) {}
    /// A leftover of an earlier run that cannot be removed; the update goes on.
    virtual void leftover_passed(const platform::SystemError &) {}
    /// An entry was moved into place; as the log shows it.
    virtual void moved(std::string_view) {}
    /// The update, or the interrupted one found complete, brought `version`.
    virtual void updated(const std::string &) {}
    /// How many bytes the log file holds now, where the next record goes;
    /// nothing when the run writes no log file.
    virtual std::optional<std::uint64_t> log_end() { return std::nullopt; }
    /// How many bytes the log file held as this run found it, before any
    /// record of its own; nothing when it cannot be told.
    virtual std::optional<std::uint64_t> log_end_found() { return std::nullopt; }
    /// Whether the log file as this run found it holds a success record
    /// past its first `since` bytes; nothing when it cannot be read back.
    virtual std::optional<bool> log_found_reports(std::uint64_t /*since*/) { return std::nullopt; }
    /// What a roll-back found and did, one file at a time.
    virtual void foreign_file_left(const platform::Path &) {}
    virtual void foreign_file_set_aside(const platform::Path &, const platform::Path &) {}
    /// The roll-back put everything back...
    virtual void restored() {}
    /// ...but the folder of the kept originals could not be removed, and
    /// stays for the next run to remove.
    virtual void kept_originals_left(const platform::SystemError &) {}
    /// One thing that the roll-back could not put back...
    virtual void restore_failed(const platform::SystemError &) {}
    /// ...after which the journal is kept for the next run.
    virtual void restore_pending(const platform::Path &) {}
    virtual void cleanup_failed(const platform::SystemError &) {}
    /// A journal was found that cannot be read: nothing is touched.
    virtual void journal_unreadable(const platform::SystemError &) {}
    /// An interrupted update was found unfinished, no manager runs, and it is
    /// about to be undone...
    virtual void interrupted_open() {}
    /// ...or found complete, its report not yet made...
    virtual void interrupted_committed() {}
    /// ...or already made, with only its kept originals left to remove.
    virtual void interrupted_reported() {}
    /// Asked before each move of the update: whether the run has been asked
    /// to stop.
    virtual bool stop_requested() { return false; }
    /// Asked to stop after `done` of `planned` moves, the update takes the
    /// shorter way to a whole installation: it makes the moves that remain
    /// (`finishing`), or undoes those done and keeps the package.
    virtual void stopping(std::size_t /*done*/, std::size_t /*planned*/, bool /*finishing*/) {}
    /// The manager that this run's update brought cannot be started: the
    /// update is undone, and the previous manager started.
    virtual void updated_manager_not_started() {}
    /// The manager that this run's update brought ended as it started, as a
    /// program that cannot run does (`status`): the update is undone, and the
    /// previous manager started...
    virtual void updated_manager_broken(std::string_view /*status*/) {}
    /// ...and when that one ends so too, it is not started again.
    virtual void previous_manager_broken(std::string_view /*status*/) {}
    /// Something unexpected (memory running out) stopped the run's steps.
    virtual void run_stopped(const std::exception_ptr &) noexcept {}
  };

  /// The manager, as the run waits for it and starts it.
  class Manager {
  public:
    virtual ~Manager() = default;
    /// Returns true once no process runs from the manager's executable,
    /// waiting a few seconds for one that does; false when one is still
    /// running after that: the run then ends at once, and starts none.
    virtual bool wait_until_ended() = 0;
    /// Starts the manager without waiting for it, where `may_start` (see
    /// `manager_may_start`); otherwise says why it is held back. False only
    /// when a start was tried and failed. Called once a run, and once more
    /// only after `Events::updated_manager_not_started`.
    virtual bool start(bool may_start) noexcept = 0;
    /// Watches the manager that `start` started last, on probation: how it
    /// ended, where it ended within the probation; nothing when it still
    /// runs then, or was not started.
    virtual std::optional<platform::ProgramEnd> watch_start() noexcept { return std::nullopt; }
  };

  /// The protocol on the installation at `base`, reached through `folder`.
  RunProtocol(platform::Path base, std::shared_ptr<platform::BaseFolder> folder, Events &events);

  /// The whole run once the lock is held, in order: the look for an
  /// interrupted update's journal, the records begun, the recovery of that
  /// update, the check for a package, the wait for `manager`, the update and
  /// the clean-up, the manager's start (and, where the manager that the
  /// update brought cannot start, or ends on probation as a program that
  /// cannot run does, the update undone and the previous one started), and
  /// the discard of the kept originals. A request to stop is
  /// looked at between the steps before the update, and before each move.
  /// Whatever stops it unexpectedly is told, and the manager is still
  /// started, once, unless the installation may be left half updated; only a
  /// manager that does not end in time (or whose executable is missing) ends
  /// the run without a start. Nothing escapes it.
  void run(Manager &manager);

  /// Whether the manager may be started now: the installation is known to be
  /// whole (no update half done), or what is not in place has been recorded.
  /// Not while an update of this run or an earlier one is half done and its
  /// roll-back has not run to its end (stopped by memory running out, say):
  /// the next run finishes it first.
  bool manager_may_start() const { return manager_may_start_; }

  /// The installation's folder, which the run's log and the manager's start
  /// reach too.
  const std::shared_ptr<platform::BaseFolder> &folder() const { return folder_; }

private:
  // The steps of the run, each taken by `run` alone, in its order.

  /// Looks whether an earlier run left an update behind (its journal); the
  /// first step once the lock is held. Until it has looked, the installation
  /// is not known to be whole.
  void look_for_interrupted_update();

  /// What `recover_interrupted_update` came to.
  enum class Recovery {
    done,            ///< nothing was left, or it is finished or undone
    failed,          ///< the installation could not be put back in order
    manager_running, ///< a manager did not end in time: the run ends now
  };

  /// Finishes or undoes an update that an earlier run left half done,
  /// waiting first for `manager` where files go back. Unless it is `done`,
  /// no update may be tried now.
  Recovery recover_interrupted_update(Manager &manager);

  /// Whether the update folder and its list file are there, and are no
  /// leftover of an update that `recover_interrupted_update` finished.
  bool check_update_files_dir();

  /// Whether the manager's executable is there and no process of it runs
  /// any more (waited for through `manager`); false ends the run.
  bool check_norvo_manager_process(Manager &manager);

  /// Moves every listed file into place, all or nothing: the commit, or the
  /// roll-back when anything fails.
  void do_update_files();

  /// Removes what is left of the update before the manager is started: the
  /// package of a failed update (unless a roll-back that could not finish
  /// needs it) and the reboot marker. A finished update's package, its kept
  /// originals and its journal stay until `discard_kept_originals`.
  void remove_temp_files();

  /// Whether this run's finished update brought the manager's executable.
  bool updated_manager() const;

  /// Undoes this run's finished update, for a manager that cannot be
  /// started after it (its new executable gone or refused), and removes the
  /// package as after any failed update. Returns whether the installation is
  /// back as it was; false too when there is no finished update.
  bool undo_update();

  /// After the manager is started: removes what is left of the package, the
  /// originals that the update replaced, then its journal.
  void discard_kept_originals();

  /// The entries of the list file, in order, as the file has them: in the
  /// system's default encoding, or in UTF-8 when the file starts with the
  /// UTF-8 byte order mark (the mark dropped). Throws `platform::SystemError`
  /// when the file cannot be read.
  ListedEntries load_delta_files_list() const;

  /// The whole text of the version file, in the system's default encoding
  /// (converted from UTF-8 when the file starts with the byte order mark).
  /// Throws `platform::SystemError` when the file cannot be read.
  std::string load_update_version() const;

  enum class Package { remove, keep };
  /// Removes the package unless it must be kept, the reboot marker, and then
  /// the finished transaction `committed`, if any, with its journal, once
  /// nothing else is left. Returns whether everything went.
  bool clean_up(Package package, UpdateTransaction *committed);
  /// Plans, applies and commits the update of `listed`, whose entries the
  /// plan takes over; the failure that stopped it, if any. A run asked to stop
  /// on the way leaves the package `stopped` when the moves done are to be undone.
  platform::Failure apply_update(UpdateTransaction &transaction, ListedEntries listed,
                                 const std::string &version);
  /// Undoes `transaction` and tells what that did; returns whether the
  /// installation is back as it was. A roll-back stopped by an unexpected
  /// failure is tried once more, from what is on disk; stopped again, it is
  /// one that could not finish, and the manager may not start.
  /// `tell_restored`: whether a roll-back that puts everything back is
  /// recorded so; not where nothing had moved.
  bool roll_back(UpdateTransaction &transaction, bool tell_restored = true);
  bool report_roll_back(const UpdateTransaction::RollBack &roll_back, bool tell_restored);
  /// Writes the success record of the committed `transaction`, tied to its
  /// journal so that no later run writes it again.
  void report(UpdateTransaction &transaction);
  /// Whether the success record of `transaction`, whose journal says
  /// "reporting", reached the log file before the run that wrote it ended.
  bool reported_in_log(const UpdateTransaction &transaction);
  UpdateTransaction::Paths transaction_paths() const;
  /// Whether the journal's `failure` to be read says that what stands at
  /// its name is no journal file at all: no update is told of there.
  bool no_journal_file(const platform::SystemError &failure) const;
  /// After a finished update's recovery, whose package was `package_in_place`:
  /// notes what is left of that package, which no update waits in.
  void note_package_left_over(bool package_in_place);
  /// Whether a package has been staged since this run's update was
  /// committed (by the manager that it started, say).
  bool package_staged_since() const;
  const platform::Path &journal_path() const { return journal_path_; }

  platform::Path base_path_;
  /// Made at the start: the records of an undo name it with no memory left.
  platform::Path journal_path_;
  std::shared_ptr<platform::BaseFolder> folder_;
  Events &events_;

  /// The transaction that this run committed, until the clean-up ends it.
  std::optional<UpdateTransaction> committed_transaction_;
  /// What becomes of the package in place, as the run has come to know it.
  enum class PackageState {
    /// An update may wait there: a failed update's goes with the clean-up,
    /// a finished one's once the manager is started.
    waiting,
    /// What is left of the update that `recover_interrupted_update` found
    /// finished, which could not be removed: no update waits there.
    left_over,
    /// The run was asked to stop and undid the update: the package and the
    /// marker stay, for the next run to apply.
    stopped,
    /// A roll-back that could not finish needs its files: it stays for the
    /// next run's recovery.
    needed,
    /// Part of it or the marker could not be removed, so that the journal
    /// must stay for the next run to finish the clean-up.
    left,
  };
  PackageState package_ = PackageState::waiting;
  /// Whether this run has written the success record of an update.
  bool reported_ = false;
  /// See `manager_may_start`.
  bool manager_may_start_ = false;
};
