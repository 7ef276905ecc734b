#pragma once

#include "package.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "run_log.h"
#include "run_protocol.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// Seconds between two checks of a manager that is still running.
constexpr int WAIT_PROCESS_SHUTDOWN_INTERVAL = 1;

/// How long a manager that an update brought is watched once started: one
/// that ends within it as a program that cannot run does (its loader
/// refused it, it crashed) has the update undone. Far longer than a
/// loader's refusal or a crash at the start takes.
constexpr std::chrono::seconds MANAGER_PROBATION{5};

/// The updater's own version, shown in the banner.
constexpr const char *APP_VERSION = "1.0.0";

/// The whole program, as `main` runs it: a run in the working directory.
/// Nothing escapes it. A run that memory fails before it holds the lock has
/// changed nothing, and is started again a few times (a shortage may pass).
void run_updater() noexcept;

/// One run of the updater: it finds the staged package, waits for the
/// manager to end, moves the listed files into place as one transaction,
/// removes the package and starts the manager again.
class NorvoManagerUpdater : private RunProtocol::Events, private RunProtocol::Manager {
public:
  /// A run on the installation at `base` (by default the working directory,
  /// absolute and with links resolved), reached through `folder` (the real
  /// folder when none is given: a test gives a model of a disk). The log,
  /// its older copy and the manager's executable are reached through it too;
  /// only the lock file is opened by its path.
  explicit NorvoManagerUpdater(platform::Path base = platform::resolved_current_directory(),
                               std::shared_ptr<platform::BaseFolder> folder = nullptr);

  /// The whole run: the lock, then the run's steps in their order (see
  /// `RunProtocol::run`), which this run records. Whatever stops it
  /// unexpectedly once it holds the lock is recorded, and the manager is
  /// still started, once, unless the installation may be left half updated;
  /// only a run refused by the lock, one whose manager does not end in time
  /// or is missing, and one asked to stop by a logoff or a shutdown, start
  /// none. What stops it before it holds the lock
  /// (memory running out) has changed nothing and is thrown to the caller,
  /// which may start the run again. Asked to stop, the run records it and
  /// takes the shorter way to a whole installation (see `RunProtocol::Events`).
  void run();

  /// Opens the run log ("updater.log" and the console), moving a log past its
  /// bound aside, and writes the banner; then says that the run goes on
  /// without the lock, when it does. Called only once the lock is held, or
  /// known to be unavailable to any run.
  void configure_logging();

  /// Waits for the manager process `manager_pid`, and any other process of
  /// the manager, to end, checking five times a second apart; false, the run
  /// to end, when one is still running after that.
  bool wait_norvo_manager_shutdown(platform::ProcessId manager_pid);

  /// The id of a process that runs from the manager's executable, if any:
  /// one started from its path, or from the same file through another path.
  std::optional<platform::ProcessId> get_manager_pid_by_path();

  /// Starts the manager without waiting for it, unless the installation may
  /// be left half updated (see `RunProtocol::manager_may_start`); failures
  /// are logged. False only when a start was tried and failed.
  bool run_norvo_manager_process() noexcept;

  /// Takes the installation's lock, so that no other run works on the same
  /// installation at once; the first step of a run, before the log is opened.
  /// A run that holds it and has already started the manager is waited for,
  /// within a bound. Returns false when another run holds it, or may hold it
  /// (a lock file that cannot be opened): this run has then appended its
  /// warning to the log, without moving the log aside, and must end at once,
  /// touching nothing. A lock file that cannot be made (a read-only folder),
  /// or that is no file, lets the run go on under the installation folder's
  /// lock, or without a lock where the folder cannot be locked and nothing
  /// stands at the path: `configure_logging` says so.
  bool lock_installation();

  /// The manager's executable, by its whole path.
  platform::Path norvo_manager_path;

private:
  /// Waits for a manager that runs from its executable, if one does; false
  /// when it does not end in time.
  bool wait_until_ended() override;
  /// Starts the manager where `may_start`, unless the run was asked to stop
  /// because the session is ending (a logoff, a shutdown): the record then
  /// says so. False only when a start was tried and failed.
  bool start(bool may_start) noexcept override;
  /// Watches the manager started last for `MANAGER_PROBATION`.
  std::optional<platform::ProgramEnd> watch_start() noexcept override;
  /// Whether the run has been asked to stop; the first time it finds so
  /// (unless `stopping` has said it already), it writes `record`.
  bool asked_to_stop(const Message<std::string_view> &record);
  /// Starts the manager where `may_start`, then notes in the lock file that
  /// this run has started it. False only when a start was tried and failed.
  bool launch(bool may_start) noexcept;
  /// Starts the manager where `may_start`, or says why it is held back.
  /// False only when a start was tried and failed.
  bool start_manager(bool may_start) noexcept;
  /// Whether the process `pid`, started from `executable`, runs the
  /// installation's manager: by its path, or by its file's identity.
  bool runs_manager(platform::ProcessId pid, const platform::Path &executable) const;
  /// `watched` while it runs, or else another process of the manager that
  /// runs, watched; nothing when none runs.
  std::optional<platform::WatchedProcess>
  running_manager(std::optional<platform::WatchedProcess> watched);

  // What the protocol tells, as the run's records.
  void begin_records() override;
  bool stop_before_update() override;
  void package_missing() override;
  void package_found() override;
  void list_missing() override;
  void list_found() override;
  void executable_missing() override;
  void executable_found() override;
  void update_failed(const platform::SystemError &failure) override;
  void version_unreadable(const platform::SystemError &failure) override;
  void leftover_passed(const platform::SystemError &leftover) override;
  void moved(std::string_view entry) override;
  void updated(const std::string &version) override;
  std::optional<std::uint64_t> log_end() override;
  std::optional<std::uint64_t> log_end_found() override;
  std::optional<bool> log_found_reports(std::uint64_t since) override;
  void foreign_file_left(const platform::Path &file) override;
  void foreign_file_set_aside(const platform::Path &from, const platform::Path &to) override;
  void restored() override;
  void kept_originals_left(const platform::SystemError &failure) override;
  void restore_failed(const platform::SystemError &failure) override;
  void restore_pending(const platform::Path &journal) override;
  void cleanup_failed(const platform::SystemError &failure) override;
  void journal_unreadable(const platform::SystemError &failure) override;
  void interrupted_open() override;
  void interrupted_committed() override;
  void interrupted_reported() override;
  bool stop_requested() override;
  void stopping(std::size_t done, std::size_t planned, bool finishing) override;
  void updated_manager_not_started() override;
  void updated_manager_broken(std::string_view status) override;
  void previous_manager_broken(std::string_view status) override;
  void run_stopped(const std::exception_ptr &failure) noexcept override;

  platform::Path base_path_;

  /// The run's records: "updater.log" and the console.
  RunLog logger_;

  /// Held from `lock_installation` to the end of the run.
  platform::FileLock installation_lock_;

  /// Why the run goes on without the lock file, when it does...
  platform::Failure lock_unavailable_;
  /// ...and whether it holds the installation folder's lock meanwhile.
  bool lock_folder_only_ = false;

  /// Whether a request to stop has been recorded.
  bool stop_recorded_ = false;

  /// Whether the journal of an interrupted update was found unreadable:
  /// the manager is then held back for that.
  bool journal_unreadable_ = false;

  /// The manager's executable below the installation folder, and its start,
  /// made ready before anything moves: where memory runs out later, the
  /// manager is still started without another allocation of the run's own.
  platform::Path manager_file_;
  platform::PreparedLaunch manager_launch_;

  /// The steps that change the installation, over its folder: every file of
  /// the package and of the update is reached through it, never through a
  /// link.
  RunProtocol protocol_;
};
