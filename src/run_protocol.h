#pragma once

#include "platform/error.h"
#include "platform/files.h"
#include "update_transaction.h"

#include <cstddef>
#include <exception>
#include <memory>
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

/// The steps of a run that change the installation, in one place: the
/// recovery of an interrupted update, the update with its commit or its
/// roll-back, the clean-up, and the late discard of the kept originals. Every
/// file is reached through the installation's folder (the real one, or a
/// test's model of a disk); what happens is told to `Events`, as it happens.
class RunProtocol {
public:
  /// What the protocol tells the run, in the order it happens: the run turns
  /// each into its records. Each does nothing unless overridden.
  class Events {
  public:
    virtual ~Events() = default;
    /// The update cannot go on: the list cannot be read, or an entry failed.
    virtual void update_failed(const platform::SystemError &) {}
    virtual void version_unreadable(const platform::SystemError &) {}
    /// A leftover of an earlier run that cannot be removed; the update goes on.
    virtual void leftover_passed(const platform::SystemError &) {}
    /// An entry was moved into place; as the log shows it.
    virtual void moved(std::string_view) {}
    /// The update, or the interrupted one found complete, brought `version`.
    virtual void updated(const std::string &) {}
    /// What a roll-back found and did, one file at a time.
    virtual void foreign_file_left(const platform::Path &) {}
    virtual void foreign_file_set_aside(const platform::Path &, const platform::Path &) {}
    /// The roll-back put everything back.
    virtual void restored() {}
    /// One thing that the roll-back could not put back...
    virtual void restore_failed(const platform::SystemError &) {}
    /// ...after which the journal is kept for the next run.
    virtual void restore_pending(const platform::Path &) {}
    virtual void cleanup_failed(const platform::SystemError &) {}
    /// A journal was found that cannot be read: nothing is touched.
    virtual void journal_unreadable(const platform::SystemError &) {}
    /// An interrupted update was found unfinished and is about to be undone:
    /// the files to put back may be the running manager's.
    virtual void interrupted_open() {}
    /// An interrupted update was found complete, its report not yet made...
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
  };

  /// The protocol on the installation at `base`, reached through `folder`.
  RunProtocol(platform::Path base, std::shared_ptr<platform::BaseFolder> folder, Events &events);

  /// Looks whether an earlier run left an update behind (its journal); the
  /// first step once the lock is held. Until it has looked, the installation
  /// is not known to be whole.
  void look_for_interrupted_update();

  /// Finishes or undoes an update that an earlier run left half done.
  /// Returns false when the installation could not be put back in order, and
  /// no update may be tried now.
  bool recover_interrupted_update();

  /// Whether the manager may be started now: the installation is known to be
  /// whole (no update half done), or what is not in place has been recorded.
  /// Not while an update of this run or an earlier one is half done and its
  /// roll-back has not run to its end (stopped by memory running out, say):
  /// the next run finishes it first.
  bool manager_may_start() const { return manager_may_start_; }

  /// Moves every listed file into place, all or nothing: the commit, or the
  /// roll-back when anything fails.
  void update();

  /// Removes what is left of the update before the manager is started: the
  /// package of a failed update (unless a roll-back that could not finish
  /// needs it) and the reboot marker. A finished update's package, its kept
  /// originals and its journal stay until `discard_kept_originals`.
  void clean_up();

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
  std::vector<std::string> load_delta_files_list();

  /// The whole text of the version file, in the system's default encoding
  /// (converted from UTF-8 when the file starts with the byte order mark).
  /// Throws `platform::SystemError` when the file cannot be read.
  std::string load_update_version();

  const std::shared_ptr<platform::BaseFolder> &folder() const { return folder_; }

  /// Whether the package folder in place is what is left of the update that
  /// `recover_interrupted_update` found finished, which could not be removed:
  /// no update waits there.
  bool package_left_over() const { return package_left_over_; }

private:
  enum class Package { remove, keep };
  /// Removes the package unless it must be kept, the reboot marker, and then
  /// the finished transaction `committed`, if any, with its journal, once
  /// nothing else is left. Returns whether everything went.
  bool clean_up(Package package, UpdateTransaction *committed);
  /// Plans, applies and commits the update of `entries`, which the plan
  /// takes over; the failure that stopped it, if any. A run asked to stop
  /// on the way leaves `stopped_` set when the moves done are to be undone.
  platform::Failure apply_update(UpdateTransaction &transaction, std::vector<std::string> entries,
                                 const std::string &version);
  /// Undoes `transaction` and tells what that did; returns whether the
  /// installation is back as it was. A roll-back stopped by an unexpected
  /// failure is tried once more, from what is on disk; stopped again, it is
  /// one that could not finish, and the manager may not start.
  bool roll_back(UpdateTransaction &transaction);
  bool report_roll_back(const UpdateTransaction::RollBack &roll_back);
  UpdateTransaction::Paths transaction_paths() const;
  platform::Path journal_path() const;

  platform::Path base_;
  std::shared_ptr<platform::BaseFolder> folder_;
  Events &events_;

  /// The encoding of the entries that `load_delta_files_list` gave last.
  platform::TextEncoding list_encoding_ = platform::TextEncoding::native;
  /// The transaction that this run committed, until the clean-up ends it.
  std::optional<UpdateTransaction> committed_transaction_;
  /// Whether part of the package or the marker could not be removed, so
  /// that the journal must stay for the next run to finish the clean-up.
  bool package_left_ = false;
  /// Whether this run's package must stay: its roll-back could not finish,
  /// and the next run's recovery needs its files.
  bool keep_package_ = false;
  /// Whether the update was undone because the run was asked to stop: the
  /// package and the marker stay, for the next run to apply.
  bool stopped_ = false;
  /// See `manager_may_start`.
  bool manager_may_start_ = false;
  /// What `package_left_over` tells.
  bool package_left_over_ = false;
};
