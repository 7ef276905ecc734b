#include "norvo_manager_updater.h"

#include <chrono>
#include <new>
#include <thread>

using platform::Path;

const Path BASE_PATH = platform::resolved_current_directory();

namespace {

// Every record of a run.
constexpr Message<std::string_view> BANNER = "--- Tallwick Norvo Manager updater v%s ---";
constexpr Message<> PACKAGE_DIR_MISSING =
    "files_to_update dir not found. Updating failed. Do Norvo Manager restart";
constexpr Message<> PACKAGE_DIR_CHECKED = "files_to_update dir checked";
constexpr Message<> LIST_MISSING =
    "Updated files list not found. Updating failed. Do Norvo Manager restart";
constexpr Message<> LIST_CHECKED = "list of files to update checked";
constexpr Message<> EXECUTABLE_MISSING = "norvo manager exec file not found. Updating failed";
constexpr Message<> EXECUTABLE_CHECKED = "norvo manager exec file checked";
constexpr Message<> STILL_RUNNING = "norvo manager exec still running. Started shutdown waiting...";
constexpr Message<int> STILL_RUNNING_ATTEMPTS =
    "norvo manager process is still running. %d attempts for check left";
constexpr Message<> NOT_EXITED =
    "norvo manager process was not exited in expected time. updating failed";
constexpr Message<> LAUNCH_IMPOSSIBLE =
    "norvo manager exec file not found. launching is impossible";
constexpr Message<> LAUNCHED = "Norvo manager process was launched";
constexpr Message<> LAUNCH_FAILED = "Failed to launch norvo manager process";
constexpr Message<> UPDATED_MANAGER_NOT_STARTED =
    "the updated norvo manager cannot be started: the update is undone and the previous "
    "manager is started";
constexpr Message<std::string_view> MOVED = "Moved %s file";
constexpr Message<> UPDATING_FAILED = "Norvo manager updating failed";
// The version text keeps its line breaks, so a version that ends in one
// splits this record over two lines.
constexpr Message<TextWithLineBreaks> UPDATED = "Norvo manager was updated to %s version";
constexpr Message<std::string_view> VERSION_UNREADABLE =
    "version file cannot be read (%s). The version is reported as new";
constexpr Message<> RESTORED = "Norvo manager installation was restored to its previous files";
constexpr Message<> RESTORE_FAILED = "Norvo manager installation could not be fully restored";
constexpr Message<std::string_view> RESTORE_PENDING =
    "the update journal %s is kept, so the next run can finish restoring the installation";
constexpr Message<> CLEANUP_FAILED = "Removing the update files failed";
constexpr Message<> INTERRUPTED_OPEN =
    "an interrupted update was found: restoring the installation to its previous files";
constexpr Message<> INTERRUPTED_COMMITTED =
    "an interrupted update was found complete: finishing its clean-up";
constexpr Message<> INTERRUPTED_REPORTED =
    "an interrupted update was found complete and already reported: removing its kept originals";
constexpr Message<std::string_view, std::string_view> LOG_FILE_UNAVAILABLE =
    "log file %s cannot be opened (%s); logging to the console only";
constexpr Message<std::string_view> FOREIGN_FILE_LEFT =
    "%s was not put there by the update and is left where it is";
constexpr Message<std::string_view, std::string_view> FOREIGN_FILE_SET_ASIDE =
    "%s is not the file that the update put there: it is kept in %s, and its original is back "
    "in its place";
constexpr Message<> ANOTHER_RUN =
    "another updater run is in progress in this folder. This run ends without changes";
constexpr Message<std::string_view, std::string_view> LOCK_UNAVAILABLE =
    "the lock file %s cannot be used (%s); going on without it";
constexpr Message<std::string_view, std::string_view> LOCK_UNOPENABLE =
    "the lock file %s cannot be opened (%s); it is taken as held by another run, and this run "
    "ends without changes";
constexpr Message<std::string_view> UNEXPECTED_FAILURE =
    "the run was stopped by an unexpected failure (%s)";
constexpr Message<std::string_view, std::string_view> LOG_FILE_MOVED_ASIDE =
    "log file %s had grown past 1 MiB: its earlier records are in %s";
constexpr Message<std::string_view, std::string_view, std::string_view> LOG_FILE_NOT_MOVED_ASIDE =
    "log file %s has grown past 1 MiB but cannot be moved to %s (%s); it goes on growing";
constexpr Message<std::string_view> LEFTOVER_PASSED =
    "a leftover of an earlier update cannot be removed (%s); the update goes on beside it";
constexpr Message<> JOURNAL_UNREADABLE =
    "the journal of an interrupted update cannot be read. Updating is skipped";

/// A log file above this many bytes as a run opens it is moved aside.
constexpr std::uint64_t LOG_FILE_BOUND = 1 << 20;

std::string text_of(const Path &path) { return platform::native_from_path(path); }

} // namespace

NorvoManagerUpdater::NorvoManagerUpdater(Path base,
                                         std::shared_ptr<const platform::BaseFolder> files)
    : norvo_manager_path(base / MANAGER_FILE_NAME),
      files_to_update_path(base / PACKAGE_FOLDER_NAME),
      files_to_update_list(base / PACKAGE_FOLDER_NAME / LIST_FILE_NAME),
      new_version_info_path(base / PACKAGE_FOLDER_NAME / VERSION_FILE_NAME),
      wait_for_reboot_marker(base / REBOOT_MARKER_NAME), base_path_(std::move(base)),
      protocol_(base_path_, std::move(files), *this) {}

void NorvoManagerUpdater::run() {
  // Until the run has started the manager itself, whatever stops it
  // unexpectedly still starts it, as a run that finds no package does: only
  // the lock held by another run and the wait for a running manager end a run
  // without it, and only once is it started.
  bool start_manager = true;
  try {
    // The lock comes first: the log is moved aside only by the run that
    // holds it, so that two runs never move each other's records.
    if (!lock_installation())
      return; // the run that holds the lock starts the manager
    configure_logging();
    if (!recover_interrupted_update() || !check_update_files_dir()) {
      start_manager = false;
      run_norvo_manager_process();
      return;
    }
    check_norvo_manager_process();
    do_update_files();
    remove_temp_files();
    start_manager = false;
    if (!run_norvo_manager_process() && protocol_.updated_manager()) {
      // Its new executable is gone (a scanner's quarantine) or refused: the
      // previous manager, whose original is still kept, is put back.
      logger.warning(UPDATED_MANAGER_NOT_STARTED);
      start_manager = true;
      protocol_.undo_update();
      start_manager = false;
      run_norvo_manager_process();
    }
    discard_kept_originals();
  } catch (const RunEnded &) {
  } catch (...) {
    stopped_by(std::current_exception(), start_manager);
  }
}

void NorvoManagerUpdater::stopped_by(const std::exception_ptr &failure,
                                     bool start_manager) noexcept {
  try {
    logger.warning(UNEXPECTED_FAILURE, cause_of(failure));
  } catch (...) {
  }
  try {
    if (start_manager)
      run_norvo_manager_process();
  } catch (...) {
  }
}

Path NorvoManagerUpdater::below_base(const Path &path) const {
  return path.lexically_relative(base_path_);
}

void NorvoManagerUpdater::configure_logging() {
  const RunLog::Opening opening =
      logger.open(*protocol_.folder(), LOG_FILE_NAME, OLDER_LOG_FILE_NAME, LOG_FILE_BOUND);
  logger.info(BANNER, APP_VERSION);
  if (opening.move_failure)
    logger.warning(LOG_FILE_NOT_MOVED_ASIDE, LOG_FILE_NAME, OLDER_LOG_FILE_NAME,
                   opening.move_failure->message);
  if (opening.failure)
    logger.warning(LOG_FILE_UNAVAILABLE, LOG_FILE_NAME, opening.failure->message);
  else if (opening.moved_aside)
    logger.info(LOG_FILE_MOVED_ASIDE, LOG_FILE_NAME, OLDER_LOG_FILE_NAME);
  if (lock_unavailable_)
    logger.warning(LOCK_UNAVAILABLE, LOCK_FILE_NAME, lock_unavailable_->message);
}

bool NorvoManagerUpdater::lock_installation() {
  const platform::FileLock::State state = installation_lock_.acquire(base_path_ / LOCK_FILE_NAME);
  switch (state) {
  case platform::FileLock::State::held:
    return true;
  case platform::FileLock::State::unavailable:
    // No run can hold it: this one goes on, and says so after its banner.
    lock_unavailable_ = installation_lock_.failure();
    return true;
  case platform::FileLock::State::busy:
  case platform::FileLock::State::unopenable:
    break;
  }
  // The run that holds the lock starts the manager; a second start here
  // would run it twice. The log is that run's: one record is added to it,
  // and it is never moved aside from here.
  logger.append_to(*protocol_.folder(), LOG_FILE_NAME);
  if (state == platform::FileLock::State::busy)
    logger.warning(ANOTHER_RUN);
  else
    logger.warning(LOCK_UNOPENABLE, LOCK_FILE_NAME, installation_lock_.failure().message);
  return false;
}

bool NorvoManagerUpdater::check_update_files_dir() {
  // What is left of a finished update's package, which could not be
  // removed (the log has said so), is no update.
  if (protocol_.package_left_over())
    return false;
  const platform::BaseFolder &folder = *protocol_.folder();
  if (!folder.exists(below_base(files_to_update_path))) {
    logger.warning(PACKAGE_DIR_MISSING);
    return false;
  }
  logger.info(PACKAGE_DIR_CHECKED);
  if (!folder.exists(below_base(files_to_update_list))) {
    logger.warning(LIST_MISSING);
    return false;
  }
  logger.info(LIST_CHECKED);
  return true;
}

std::optional<platform::ProcessId> NorvoManagerUpdater::get_manager_pid_by_path() {
  const auto target = platform::lower_case(norvo_manager_path);
  for (const platform::ProcessInfo &process : platform::list_processes()) {
    if (process.executable.empty())
      continue;
    if (platform::lower_case(process.executable) == target)
      return process.pid;
  }
  return std::nullopt;
}

void NorvoManagerUpdater::check_norvo_manager_process() {
  if (!protocol_.folder()->exists(below_base(norvo_manager_path))) {
    logger.warning(EXECUTABLE_MISSING);
    throw RunEnded{};
  }
  logger.info(EXECUTABLE_CHECKED);
  wait_for_running_manager();
}

void NorvoManagerUpdater::wait_for_running_manager() {
  if (auto manager_pid = get_manager_pid_by_path()) {
    logger.info(STILL_RUNNING);
    wait_norvo_manager_shutdown(*manager_pid);
  }
}

void NorvoManagerUpdater::wait_norvo_manager_shutdown(platform::ProcessId manager_pid) {
  auto manager = platform::WatchedProcess::attach(manager_pid);
  if (!manager)
    return;
  // Once attached, the id cannot pass to another process; but it may have
  // done so between the listing and the attach.
  const auto target = platform::lower_case(norvo_manager_path);
  if (platform::lower_case(manager->executable()) != target)
    return;

  const auto interval = std::chrono::seconds(WAIT_PROCESS_SHUTDOWN_INTERVAL);
  for (int check_attempts = 5; check_attempts > 0; --check_attempts) {
    if (manager->wait_for_exit(std::chrono::milliseconds(0)))
      return;
    logger.info(STILL_RUNNING_ATTEMPTS, check_attempts);
    // The pause ends early the moment the manager ends.
    if (manager->wait_for_exit(interval))
      return;
  }
  logger.warning(NOT_EXITED);
  throw RunEnded{};
}

bool NorvoManagerUpdater::run_norvo_manager_process() {
  // The manager may move or remove its own folders, which the run may still
  // keep open.
  const platform::BaseFolder &folder = *protocol_.folder();
  folder.let_go_of_folders();
  if (!folder.exists(below_base(norvo_manager_path))) {
    logger.warning(LAUNCH_IMPOSSIBLE);
    return false;
  }
  if (auto failure = platform::launch_detached(norvo_manager_path, folder.hold_waits())) {
    logger.error(LAUNCH_FAILED, *failure);
    return false;
  }
  logger.critical(LAUNCHED);
  return true;
}

void NorvoManagerUpdater::update_failed(const platform::SystemError &failure) {
  logger.error(UPDATING_FAILED, failure);
}

void NorvoManagerUpdater::version_unreadable(const platform::SystemError &failure) {
  logger.warning(VERSION_UNREADABLE, failure.message);
}

void NorvoManagerUpdater::leftover_passed(const platform::SystemError &leftover) {
  logger.warning(LEFTOVER_PASSED, leftover.message);
}

void NorvoManagerUpdater::moved(std::string_view entry) { logger.info(MOVED, entry); }

void NorvoManagerUpdater::updated(const std::string &version) { logger.info(UPDATED, version); }

void NorvoManagerUpdater::foreign_file_left(const Path &file) {
  logger.warning(FOREIGN_FILE_LEFT, text_of(file));
}

void NorvoManagerUpdater::foreign_file_set_aside(const Path &from, const Path &to) {
  logger.warning(FOREIGN_FILE_SET_ASIDE, text_of(from), text_of(to));
}

void NorvoManagerUpdater::restored() { logger.info(RESTORED); }

void NorvoManagerUpdater::restore_failed(const platform::SystemError &failure) {
  logger.error(RESTORE_FAILED, failure);
}

void NorvoManagerUpdater::restore_pending(const Path &journal) {
  logger.warning(RESTORE_PENDING, text_of(journal));
}

void NorvoManagerUpdater::cleanup_failed(const platform::SystemError &failure) {
  logger.error(CLEANUP_FAILED, failure);
}

void NorvoManagerUpdater::journal_unreadable(const platform::SystemError &failure) {
  logger.error(JOURNAL_UNREADABLE, failure);
}

void NorvoManagerUpdater::interrupted_open() {
  // The files to put back may be the running manager's.
  wait_for_running_manager();
  logger.warning(INTERRUPTED_OPEN);
}

void NorvoManagerUpdater::interrupted_committed() { logger.info(INTERRUPTED_COMMITTED); }

void NorvoManagerUpdater::interrupted_reported() { logger.info(INTERRUPTED_REPORTED); }
