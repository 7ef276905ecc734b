#include "platform/process.h"
#include "platform/posix/posix_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

extern char **environ;

namespace platform {
namespace {

Path executable_of(ProcessId pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length < 0)
      return {};
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      return Path(target);
    }
    target.resize(target.size() * 2);
  }
}

int pidfd_open(ProcessId pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
}

} // namespace

ProcessId current_process_id() { return ::getpid(); }

namespace {

std::optional<std::string> identity_of(const char *path) {
  struct stat st;
  if (::stat(path, &st) != 0)
    return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

} // namespace

std::optional<std::string> file_identity(const Path &path) { return identity_of(path.c_str()); }

std::optional<std::string> executable_identity(ProcessId pid) {
  // The link names the file that the process was started from, even when no
  // path reaches it any more.
  return identity_of(("/proc/" + std::to_string(pid) + "/exe").c_str());
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> processes;
  DIR *proc = ::opendir("/proc");
  if (!proc)
    return processes;
  while (dirent *entry = ::readdir(proc)) {
    char *end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0)
      continue;
    processes.push_back({pid, executable_of(pid)});
  }
  ::closedir(proc);
  return processes;
}

std::optional<WatchedProcess> WatchedProcess::attach(ProcessId pid) {
  int fd = pidfd_open(pid);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return WatchedProcess(pid, fd);
  }
  if (errno == ESRCH)
    return std::nullopt;
  // No pidfd here (an old kernel, a sandbox): watch the process by its id.
  if (executable_of(pid).empty())
    return std::nullopt;
  return WatchedProcess(pid, -1);
}

Path WatchedProcess::executable() const {
  Path path = executable_of(pid_);
  // The id names the process that the pidfd holds only while that process
  // lives; after its end the id may already belong to another one.
  return handle_.valid() && wait_for_exit(std::chrono::milliseconds(0)) ? Path() : path;
}

bool WatchedProcess::wait_for_exit(std::chrono::milliseconds timeout) const {
  if (!handle_.valid()) {
    // An ended process, zombie or not, has no executable link any more.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (executable_of(pid_).empty())
        return true;
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      ::usleep(20000);
    }
  }
  pollfd watched{static_cast<int>(handle_.get()), POLLIN, 0};
  // A signal restarts the whole wait: a caller's deadline is loose enough.
  return retry_after_signal(::poll, &watched, nfds_t{1}, static_cast<int>(timeout.count())) != 0;
}

struct PreparedLaunch::Prepared {
  std::string path;
  char *argv[2] = {};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  /// The program started last, until its end is collected.
  pid_t started = 0;
};

PreparedLaunch::PreparedLaunch(const Path &program) : prepared_(std::make_unique<Prepared>()) {
  Prepared &prepared = *prepared_;
  prepared.path = program.string();
  prepared.argv[0] = prepared.path.data();
  posix_spawn_file_actions_init(&prepared.actions);
  posix_spawnattr_init(&prepared.attributes);
  // The actions hold copies of their own: they allocate now, not at the start.
  if (posix_spawn_file_actions_addopen(&prepared.actions, STDOUT_FILENO, "/dev/null", O_WRONLY,
                                       0) != 0 ||
      posix_spawn_file_actions_adddup2(&prepared.actions, STDOUT_FILENO, STDERR_FILENO) != 0 ||
      // Nothing else that the updater holds, or was handed without
      // close-on-exec, goes to the manager.
      posix_spawn_file_actions_addclosefrom_np(&prepared.actions, STDERR_FILENO + 1) != 0) {
    posix_spawnattr_destroy(&prepared.attributes);
    posix_spawn_file_actions_destroy(&prepared.actions);
    throw std::bad_alloc();
  }
  // A session of its own, so that the end of whatever started the updater
  // (a terminal, a service) does not take the manager with it; and the
  // default for the signals that the updater ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&prepared.attributes, &defaults);
  posix_spawnattr_setflags(&prepared.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
}

PreparedLaunch::~PreparedLaunch() {
  posix_spawnattr_destroy(&prepared_->attributes);
  posix_spawn_file_actions_destroy(&prepared_->actions);
}

int PreparedLaunch::start(HoldWaits &) noexcept {
  Prepared &prepared = *prepared_;
  pid_t child = 0;
  failed_call_ = "posix_spawn";
  const int error = ::posix_spawn(&child, prepared.path.c_str(), &prepared.actions,
                                  &prepared.attributes, prepared.argv, environ);
  prepared.started = error == 0 ? child : 0;
  return error;
}

namespace {

/// The name of a signal that ends a program which cannot run: a fault or an
/// abort. Nothing for any other, a request to end above all.
const char *crash_signal_name(int signal_number) {
  switch (signal_number) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGILL:
    return "SIGILL";
  case SIGFPE:
    return "SIGFPE";
  case SIGABRT:
    return "SIGABRT";
  default:
    return nullptr;
  }
}

/// How a program that ended with `status` (as `waitpid` gives it) ended.
ProgramEnd program_end(int status) {
  ProgramEnd end;
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    const char *name = crash_signal_name(signal_number);
    end.broken = name != nullptr;
    std::snprintf(end.status, sizeof(end.status), name ? "signal %d (%s)" : "signal %d",
                  signal_number, name);
    return end;
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : status;
  // The loader's own: the program or a library it needs cannot be found
  // (127), or cannot be run (126).
  end.broken = code == 126 || code == 127;
  std::snprintf(end.status, sizeof(end.status), "exit status %d", code);
  return end;
}

} // namespace

std::optional<ProgramEnd> PreparedLaunch::wait_for_end(std::chrono::milliseconds within) noexcept {
  Prepared &prepared = *prepared_;
  if (prepared.started <= 0)
    return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    const pid_t ended = ::waitpid(prepared.started, &status, WNOHANG);
    if (ended == prepared.started) {
      prepared.started = 0;
      return program_end(status);
    }
    if (ended < 0 && errno != EINTR) {
      prepared.started = 0; // not this process's child to collect any more
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
    ::usleep(10000);
  }
}

SystemError PreparedLaunch::failure(int code) const {
  return errno_error(std::string(failed_call_) + "(" + in_quotes(prepared_->path) + ")", code);
}

} // namespace platform
