#include "platform/posix_util.h"
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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

Failure launch_detached(const Path &program, HoldWaits &) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // Nothing else that the updater holds, or was handed without
  // close-on-exec, goes to the manager.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_init(&attributes);
  // A session of its own, so that the end of whatever started the updater
  // (a terminal, a service) does not take the manager with it; and the
  // default for the signals that the updater ignores.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);

  std::string path = program.string();
  char *argv[] = {path.data(), nullptr};
  pid_t child = 0;
  int error = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    return errno_error("posix_spawn(" + in_quotes(path) + ")", error);
  return std::nullopt;
}

} // namespace platform
