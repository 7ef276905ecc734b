#pragma once

#include "package.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/process.h"
#include "run_log.h"
#include "update_transaction.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The installation folder: the working directory at start-up, absolute and
/// with links resolved. Every path of a run is built on it.
extern const platform::Path BASE_PATH;

/// Seconds between two checks of a manager that is still running.
constexpr int WAIT_PROCESS_SHUTDOWN_INTERVAL = 1;

/// The updater's own version, shown in the banner.
constexpr const char *APP_VERSION = "1.0.0";

/// The largest list and version files that are read: far above any real
/// package, and small enough that reading one never exhausts memory.
constexpr std::size_t MAX_LIST_FILE_SIZE = std::size_t{32} << 20;
constexpr std::size_t MAX_VERSION_FILE_SIZE = std::size_t{4} << 20;

/// Thrown to end the run at once when the update cannot go on; `main` catches
/// it and ends the program with status 0. Every record is already written.
struct RunEnded {};

/// One run of the updater: it finds the staged package, waits for the
/// manager to end, moves the listed files into place as one transaction,
/// removes the package and starts the manager again.
class NorvoManagerUpdater {
public:
  NorvoManagerUpdater();

  /// Opens the run log ("updater.log" and the console) and writes the banner.
  void configure_logging();

  /// Waits for the manager process `manager_pid` to end, checking five times
  /// a second apart; ends the run when it is still running after that.
  void wait_norvo_manager_shutdown(platform::ProcessId manager_pid);

  /// Whether the update folder and its list file are there.
  bool check_update_files_dir();

  /// The id of a process that runs from the manager's executable, if any.
  std::optional<platform::ProcessId> get_manager_pid_by_path();

  /// Returns once no process runs from the manager's executable; ends the
  /// run when the executable is missing or the manager does not end in time.
  void check_norvo_manager_process();

  /// Starts the manager without waiting for it; failures are logged.
  void run_norvo_manager_process();

  /// The entries of the list file, in order, as the file has them: in the
  /// system's default encoding, or in UTF-8 when the file starts with the
  /// UTF-8 byte order mark (the mark dropped). Throws `platform::SystemError`
  /// when the file cannot be read.
  std::vector<std::string> load_delta_files_list();

  /// The whole text of the version file, in the system's default encoding
  /// (converted from UTF-8 when the file starts with the byte order mark).
  /// Throws `platform::SystemError` when the file cannot be read.
  std::string load_update_version();

  /// Moves every listed file into place, all or nothing; failures are logged
  /// and the installation is restored.
  void do_update_files();

  /// Removes the update folder and the reboot marker.
  void remove_temp_files();

  /// After the manager is started: removes the originals that the update
  /// replaced, then its journal. Failures are logged.
  void discard_kept_originals();

  /// Takes the installation's lock, so that no other run works on the same
  /// installation at once. Returns false when another run holds it: this run
  /// must then end at once, touching nothing. A lock file that cannot be made
  /// is reported, and the run goes on without the lock.
  bool lock_installation();

  /// Finishes or undoes an update that an earlier run left half done, before
  /// anything else happens. Returns false when the installation could not be
  /// put back in order, and no update may be tried now.
  bool recover_interrupted_update();

  platform::Path norvo_manager_path;
  platform::Path files_to_update_path;
  platform::Path files_to_update_list;
  platform::Path new_version_info_path;
  platform::Path wait_for_reboot_marker;
  RunLog logger;

private:
  platform::Path journal_path() const;
  UpdateTransaction::Paths transaction_paths() const;
  /// Waits for a manager that runs from its executable, if one does; ends
  /// the run when it does not end in time.
  void wait_for_running_manager();

  enum class Package { remove, keep };
  /// Removes what is left of an update: the package unless it must be kept
  /// (for a roll-back that could not finish, or staged after `committed`),
  /// the reboot marker, and then the finished transaction `committed`, if
  /// any, with its journal. Returns whether everything went.
  bool clean_up(Package package, UpdateTransaction *committed);

  /// Logs what a roll-back did; returns whether the installation is back as
  /// it was. Otherwise the package stays for the next run.
  bool report_roll_back(const UpdateTransaction::RollBack &roll_back);

  /// Held from `lock_installation` to the end of the run.
  platform::FileLock installation_lock_;

  /// The encoding of the entries that `load_delta_files_list` gave last.
  platform::TextEncoding list_encoding_ = platform::TextEncoding::native;

  /// The installation folder: every file of the package and of the update
  /// is reached through it, never through a link.
  platform::BaseFolder base_folder_{BASE_PATH};

  /// The transaction that this run committed, until the clean-up ends it.
  std::optional<UpdateTransaction> committed_transaction_;

  /// Whether part of the package or the marker could not be removed, so
  /// that the journal must stay for the next run to finish the clean-up.
  bool package_left_ = false;

  /// Whether this run's package must stay: its roll-back could not finish,
  /// and the next run's recovery needs its files.
  bool keep_package_ = false;
};
