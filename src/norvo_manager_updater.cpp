#include "norvo_manager_updater.h"

#include "platform/stop_request.h"
#include "run_records.h"

#include <chrono>
#include <thread>

using platform::Path;

namespace {

using namespace records;

/// A log file above this many bytes as a run opens it is moved aside.
constexpr std::uint64_t LOG_FILE_BOUND = 1 << 20;

/// How long a run waits for a run that holds the lock and has already started
/// the manager, which then only removes what its update left: far more than
/// that takes, retries of held files included.
constexpr int HOLDER_WAIT_SECONDS = 60;
/// How often the waiting run tries the lock again.
constexpr auto HOLDER_WAIT_PAUSE = std::chrono::milliseconds(100);

std::string text_of(const Path &path) { return platform::native_from_path(path); }

/// How many times a run that memory fails before it holds the lock is started.
constexpr int START_ATTEMPTS = 3;

} // namespace

void run_updater() noexcept {
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    try {
      NorvoManagerUpdater updater;
      updater.run();
      return;
    } catch (...) {
      // Only a run that does not hold the lock yet ends here: it has changed
      // nothing, and another may be at work, so it starts no manager.
    }
  }
}

NorvoManagerUpdater::NorvoManagerUpdater(Path base, std::shared_ptr<platform::BaseFolder> folder)
    : norvo_manager_path(base / MANAGER_FILE_NAME), base_path_(std::move(base)),
      manager_file_(MANAGER_FILE_NAME), manager_launch_(norvo_manager_path),
      protocol_(base_path_, std::move(folder), *this) {}

void NorvoManagerUpdater::run() {
  // The lock comes first: the log is moved aside only by the run that holds
  // it, so that two runs never move each other's records. Until it is held,
  // what stops the run goes to the caller: it is not known whether another
  // run is at work.
  if (!lock_installation())
    return; // the run that holds the lock starts the manager
  protocol_.run(*this);
  try {
    asked_to_stop(STOP_LATE);
    logger_.note_console_drops();
  } catch (...) {
  }
}

void NorvoManagerUpdater::begin_records() { configure_logging(); }

bool NorvoManagerUpdater::stop_before_update() { return asked_to_stop(STOP_BEFORE_MOVES); }

void NorvoManagerUpdater::run_stopped(const std::exception_ptr &failure) noexcept {
  try {
    logger_.warning(UNEXPECTED_FAILURE, cause_of(failure));
  } catch (...) {
    logger_.warning(UNEXPECTED_FAILURE, "out of memory");
  }
}

void NorvoManagerUpdater::updated_manager_not_started() {
  logger_.warning(UPDATED_MANAGER_NOT_STARTED);
}

void NorvoManagerUpdater::updated_manager_broken(std::string_view status) {
  logger_.warning(UPDATED_MANAGER_BROKEN, status);
}

void NorvoManagerUpdater::previous_manager_broken(std::string_view status) {
  logger_.warning(PREVIOUS_MANAGER_BROKEN, status);
}

std::optional<platform::ProgramEnd> NorvoManagerUpdater::watch_start() noexcept {
  return manager_launch_.wait_for_end(MANAGER_PROBATION);
}

bool NorvoManagerUpdater::asked_to_stop(const Message<std::string_view> &record) {
  const platform::StopRequest request = platform::stop_request();
  if (request == platform::StopRequest::none)
    return false;
  if (!stop_recorded_) {
    stop_recorded_ = true;
    logger_.warning(record, platform::name_of(request));
  }
  return true;
}

bool NorvoManagerUpdater::start(bool may_start) noexcept {
  asked_to_stop(STOP_LATE);
  const platform::StopRequest request = platform::stop_request();
  // The system ends every program of the session: a manager started now
  // would be ended with them, perhaps halfway through its own start.
  if (request == platform::StopRequest::logoff || request == platform::StopRequest::shutdown) {
    logger_.warning(MANAGER_NOT_STARTED, platform::name_of(request));
    return true;
  }
  return launch(may_start);
}

void NorvoManagerUpdater::configure_logging() {
  const RunLog::Opening opening = retried_once([&] {
    return logger_.open(*protocol_.folder(), LOG_FILE_NAME, OLDER_LOG_FILE_NAME, LOG_FILE_BOUND);
  });
  logger_.info(BANNER, APP_VERSION);
  if (opening.move_failure)
    logger_.warning(LOG_FILE_NOT_MOVED_ASIDE, LOG_FILE_NAME, OLDER_LOG_FILE_NAME,
                    opening.move_failure->message);
  if (opening.failure)
    logger_.warning(LOG_FILE_UNAVAILABLE, LOG_FILE_NAME, opening.failure->message);
  else if (opening.moved_aside)
    logger_.info(LOG_FILE_MOVED_ASIDE, LOG_FILE_NAME, OLDER_LOG_FILE_NAME);
  if (lock_unavailable_)
    logger_.warning(lock_folder_only_ ? LOCK_FILE_UNUSABLE : LOCK_UNAVAILABLE, LOCK_FILE_NAME,
                    lock_unavailable_->message);
}

bool NorvoManagerUpdater::lock_installation() {
  const Path lock_file = base_path_ / LOCK_FILE_NAME;
  using State = platform::FileLock::State;
  // A holder that lets go between this run's look at its lock and the look
  // at its flag shows the lock busy without the flag: it is looked at once
  // more, which then finds the lock free, or held by a run that is still
  // there.
  const auto look = [&] {
    const State found = installation_lock_.acquire(lock_file);
    if (found != State::busy || installation_lock_.holder_flag())
      return found;
    return installation_lock_.acquire(lock_file);
  };
  State state = look();
  if (state == State::busy && installation_lock_.holder_flag()) {
    // The run that holds the lock has started the manager and is removing
    // what its update left; this run (the manager's own, say, for a newer
    // package) does its work once that one ends.
    logger_.append_to(*protocol_.folder(), LOG_FILE_NAME);
    logger_.info(WAITING_FOR_HOLDER, HOLDER_WAIT_SECONDS);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(HOLDER_WAIT_SECONDS);
    bool started = true;
    while (state == State::busy && started) {
      if (std::chrono::steady_clock::now() >= deadline) {
        logger_.warning(HOLDER_NOT_ENDED, HOLDER_WAIT_SECONDS);
        return false;
      }
      std::this_thread::sleep_for(HOLDER_WAIT_PAUSE);
      state = look();
      started = installation_lock_.holder_flag();
    }
  }
  switch (state) {
  case State::held:
    return true;
  case State::folder_held:
  case State::unavailable:
    // No other run can hold it: this one goes on, and says so after its
    // banner.
    lock_unavailable_ = installation_lock_.failure();
    lock_folder_only_ = state == State::folder_held;
    return true;
  case State::busy:
  case State::unopenable:
    break;
  }
  // The run that holds the lock starts the manager; a second start here
  // would run it twice. The log is that run's: one record is added to it,
  // and it is never moved aside from here.
  logger_.append_to(*protocol_.folder(), LOG_FILE_NAME);
  if (state == State::busy)
    logger_.warning(ANOTHER_RUN);
  else
    logger_.warning(LOCK_UNOPENABLE, LOCK_FILE_NAME, installation_lock_.failure().message);
  return false;
}

void NorvoManagerUpdater::package_missing() { logger_.warning(PACKAGE_DIR_MISSING); }

void NorvoManagerUpdater::package_found() { logger_.info(PACKAGE_DIR_CHECKED); }

void NorvoManagerUpdater::list_missing() { logger_.warning(LIST_MISSING); }

void NorvoManagerUpdater::list_found() { logger_.info(LIST_CHECKED); }

void NorvoManagerUpdater::executable_missing() { logger_.warning(EXECUTABLE_MISSING); }

void NorvoManagerUpdater::executable_found() { logger_.info(EXECUTABLE_CHECKED); }

bool NorvoManagerUpdater::runs_manager(platform::ProcessId pid, const Path &executable) const {
  if (executable.empty())
    return false;
  if (platform::lower_case(executable) == platform::lower_case(norvo_manager_path))
    return true;
  // Started through another path to the installation (a bind mount, a drive
  // mapped to its folder): the same file, whatever the path's spelling. Only
  // a program of the manager's name is looked at closer.
  if (platform::lower_case(executable.filename()) != platform::lower_case(MANAGER_FILE_NAME))
    return false;
  const auto manager = platform::file_identity(norvo_manager_path);
  return manager && platform::executable_identity(pid) == manager;
}

std::optional<platform::ProcessId> NorvoManagerUpdater::get_manager_pid_by_path() {
  for (const platform::ProcessInfo &process : platform::list_processes())
    if (runs_manager(process.pid, process.executable))
      return process.pid;
  return std::nullopt;
}

std::optional<platform::WatchedProcess>
NorvoManagerUpdater::running_manager(std::optional<platform::WatchedProcess> watched) {
  // However many processes of the manager run, the wait goes on until none
  // does: when the one watched has ended, the next one found is watched. A
  // few rounds at most, so that a process that keeps being listed and cannot
  // be watched never holds the run.
  std::optional<platform::ProcessId> next;
  for (int round = 0; round < 16; ++round) {
    if (watched && !watched->wait_for_exit(std::chrono::milliseconds(0)))
      return watched;
    if (!(next = get_manager_pid_by_path()))
      return std::nullopt;
    watched = platform::WatchedProcess::attach(*next);
    // Once attached, the id cannot pass to another process; but it may have
    // done so between the listing and the attach.
    if (watched && !runs_manager(*next, watched->executable()))
      watched.reset();
  }
  return watched;
}

bool NorvoManagerUpdater::wait_until_ended() {
  if (auto manager_pid = get_manager_pid_by_path()) {
    logger_.info(STILL_RUNNING);
    return wait_norvo_manager_shutdown(*manager_pid);
  }
  return true;
}

bool NorvoManagerUpdater::wait_norvo_manager_shutdown(platform::ProcessId manager_pid) {
  auto manager = platform::WatchedProcess::attach(manager_pid);
  if (manager && !runs_manager(manager_pid, manager->executable()))
    manager.reset();
  const auto interval = std::chrono::seconds(WAIT_PROCESS_SHUTDOWN_INTERVAL);
  for (int check_attempts = 5; check_attempts > 0; --check_attempts) {
    if (!(manager = running_manager(std::move(manager))))
      return true;
    logger_.info(STILL_RUNNING_ATTEMPTS, check_attempts);
    // The pause ends early the moment the manager ends.
    manager->wait_for_exit(interval);
  }
  if (!running_manager(std::move(manager)))
    return true;
  logger_.warning(NOT_EXITED);
  return false;
}

bool NorvoManagerUpdater::run_norvo_manager_process() noexcept {
  return launch(protocol_.manager_may_start());
}

bool NorvoManagerUpdater::launch(bool may_start) noexcept {
  const bool started = start_manager(may_start);
  // A run that finds the lock held from here on waits for this one and then
  // does its own work (a manager started now may start the updater at once,
  // and one held back needs the next run); before, it would start the
  // manager a second time, and ends. The flag is raised on whatever lock
  // this run holds, the folder's alone included.
  installation_lock_.raise_flag();
  return started;
}

bool NorvoManagerUpdater::start_manager(bool may_start) noexcept {
  if (!may_start) {
    logger_.warning(journal_unreadable_ ? MANAGER_HELD_FOR_JOURNAL : MANAGER_HELD_BACK);
    return true;
  }
  // The manager may move or remove its own folders, which the run may still
  // keep open.
  platform::BaseFolder &folder = *protocol_.folder();
  folder.let_go_of_folders();
  try {
    if (!retried_once([&] { return folder.exists(manager_file_); })) {
      logger_.warning(LAUNCH_IMPOSSIBLE);
      return false;
    }
  } catch (...) {
    // Memory ran out as the run looked: the launch itself tells.
  }
  if (const int error = manager_launch_.start(folder.hold_waits())) {
    platform::SystemError failure{platform::ErrorKind::other, "out of memory"};
    try {
      failure = manager_launch_.failure(error);
    } catch (...) {
    }
    logger_.error(LAUNCH_FAILED, failure);
    return false;
  }
  logger_.critical(LAUNCHED);
  return true;
}

void NorvoManagerUpdater::update_failed(const platform::SystemError &failure) {
  logger_.error(UPDATING_FAILED, failure);
}

void NorvoManagerUpdater::version_unreadable(const platform::SystemError &failure) {
  logger_.warning(VERSION_UNREADABLE, failure.message);
}

void NorvoManagerUpdater::leftover_passed(const platform::SystemError &leftover) {
  logger_.warning(LEFTOVER_PASSED, leftover.message);
}

void NorvoManagerUpdater::moved(std::string_view entry) { logger_.in_series(MOVED, entry); }

void NorvoManagerUpdater::updated(const std::string &version) { logger_.info(UPDATED, version); }

std::optional<std::uint64_t> NorvoManagerUpdater::log_end() { return logger_.end(); }

std::optional<std::uint64_t> NorvoManagerUpdater::log_end_found() { return logger_.end_found(); }

std::optional<bool> NorvoManagerUpdater::log_found_reports(std::uint64_t since) {
  // The record's text up to its version: a record written cut, where memory
  // ran out, has that too.
  const std::string_view record = UPDATED.text();
  return logger_.found_holds(*protocol_.folder(), LOG_FILE_NAME, OLDER_LOG_FILE_NAME, since,
                             record.substr(0, record.find('%')));
}

void NorvoManagerUpdater::foreign_file_left(const Path &file) {
  try {
    logger_.warning(FOREIGN_FILE_LEFT, text_of(file));
  } catch (...) {
    logger_.cut(FOREIGN_FILE_LEFT); // no memory to show the path with
  }
}

void NorvoManagerUpdater::foreign_file_set_aside(const Path &from, const Path &to) {
  try {
    logger_.warning(FOREIGN_FILE_SET_ASIDE, text_of(from), text_of(to));
  } catch (...) {
    logger_.cut(FOREIGN_FILE_SET_ASIDE);
  }
}

void NorvoManagerUpdater::restored() { logger_.info(RESTORED); }

void NorvoManagerUpdater::kept_originals_left(const platform::SystemError &failure) {
  logger_.error(KEPT_ORIGINALS_LEFT, failure);
}

void NorvoManagerUpdater::restore_failed(const platform::SystemError &failure) {
  logger_.error(RESTORE_FAILED, failure);
}

void NorvoManagerUpdater::restore_pending(const Path &journal) {
  try {
    logger_.warning(RESTORE_PENDING, text_of(journal));
  } catch (...) {
    logger_.cut(RESTORE_PENDING);
  }
}

void NorvoManagerUpdater::cleanup_failed(const platform::SystemError &failure) {
  logger_.error(CLEANUP_FAILED, failure);
}

void NorvoManagerUpdater::journal_unreadable(const platform::SystemError &failure) {
  journal_unreadable_ = true;
  logger_.error(JOURNAL_UNREADABLE, failure);
}

void NorvoManagerUpdater::interrupted_open() { logger_.warning(INTERRUPTED_OPEN); }

void NorvoManagerUpdater::interrupted_committed() { logger_.info(INTERRUPTED_COMMITTED); }

void NorvoManagerUpdater::interrupted_reported() { logger_.info(INTERRUPTED_REPORTED); }

bool NorvoManagerUpdater::stop_requested() {
  return platform::stop_request() != platform::StopRequest::none;
}

void NorvoManagerUpdater::stopping(std::size_t done, std::size_t planned, bool finishing) {
  stop_recorded_ = true;
  logger_.warning(finishing ? STOP_FINISHING : STOP_UNDOING,
                  platform::name_of(platform::stop_request()), static_cast<int>(done),
                  static_cast<int>(planned));
}
