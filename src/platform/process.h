#pragma once

#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

using ProcessId = std::int64_t;

/// A running process and its executable's full path, empty when the process
/// may not be inspected.
struct ProcessInfo {
  ProcessId pid = 0;
  Path executable;
};

/// The id of this process.
ProcessId current_process_id();

/// What tells the file at `path` (links followed) apart from every other
/// file of the system while it exists, whichever path reaches it (a bind
/// mount, a drive mapped to a folder): its volume and its number. Nothing
/// when it cannot be looked at.
std::optional<std::string> file_identity(const Path &path);

/// The same for the executable that the process `pid` runs from, however it
/// was started; nothing when it cannot be looked at.
std::optional<std::string> executable_identity(ProcessId pid);

/// Every running process, in the order the system lists them.
std::vector<ProcessInfo> list_processes();

/// A running process, held so that its end can be waited for and so that its
/// id cannot be handed to another process meanwhile.
class WatchedProcess {
public:
  /// Attaches to the process `pid`; nothing when it no longer exists.
  static std::optional<WatchedProcess> attach(ProcessId pid);

  WatchedProcess(WatchedProcess &&other) noexcept = default;
  WatchedProcess &operator=(WatchedProcess &&other) noexcept = default;

  /// The attached process's executable, empty when it cannot be read.
  Path executable() const;

  /// Waits until the process ends or `timeout` passes, whichever comes
  /// first; returns whether it has ended. A zero timeout only checks.
  bool wait_for_exit(std::chrono::milliseconds timeout) const;

private:
  WatchedProcess(ProcessId pid, std::intptr_t handle) : pid_(pid), handle_(handle) {}

  ProcessId pid_ = 0;
  SystemHandle handle_; // a pidfd on Linux, a HANDLE on Windows; none: watched by its id
};

/// How a program that `PreparedLaunch::start` started has ended.
struct ProgramEnd {
  /// Whether it ended as a program that cannot run ends: refused by its
  /// system's loader (a library that is missing or does not fit), or
  /// crashed (a fault, an abort). Never for an end that was asked for (a
  /// request to end, Ctrl+C) or a status of the program's own choosing.
  bool broken = false;
  /// Its status as the system gives it ("exit status 127", "signal 11
  /// (SIGSEGV)", "status 0xC0000135"), made without allocating.
  char status[48] = {};
};

/// The start of a program, made ready before it is needed: its path, its
/// command line and what the system takes to start it are made by the
/// constructor, so that `start` allocates nothing of this program's own and
/// starts it where memory has run out, wherever the system still can.
class PreparedLaunch {
public:
  explicit PreparedLaunch(const Path &program);
  PreparedLaunch(const PreparedLaunch &) = delete;
  PreparedLaunch &operator=(const PreparedLaunch &) = delete;
  ~PreparedLaunch();

  /// Starts the program with no arguments and does not wait for it. It
  /// shares the caller's standard input, working directory and environment;
  /// its standard output and error go to the null device, and it inherits no
  /// other handle. A start refused while another program holds the
  /// executable for a moment (a scanner opening a new one, on Windows) is
  /// tried again within `waits`. 0, or the system's code for the failure.
  int start(HoldWaits &waits) noexcept;

  /// The failure that `start` gave as `code`, with the call and the path.
  SystemError failure(int code) const;

  /// Watches the program that `start` started last for up to `within`: how
  /// it ended, when it has; nothing when it still runs then, or cannot be
  /// watched. Allocates nothing.
  std::optional<ProgramEnd> wait_for_end(std::chrono::milliseconds within) noexcept;

private:
  struct Prepared;
  std::unique_ptr<Prepared> prepared_;
  const char *failed_call_ = "";
};

} // namespace platform
