#pragma once

#include "platform/error.h"
#include "platform/files.h"
#include "platform/handle.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

using ProcessId = std::int64_t;

/// A running process and its executable's full path, empty when the process
/// may not be inspected.
struct ProcessInfo {
  ProcessId pid = 0;
  Path executable;
};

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

/// Starts `program` with no arguments and does not wait for it. It shares the
/// caller's standard input, working directory and environment; its standard
/// output and error go to the null device, and it inherits no other handle.
/// A start refused while another program holds the executable for a moment
/// (a scanner opening a new one, on Windows) is tried again within `waits`.
Failure launch_detached(const Path &program, HoldWaits &waits);

} // namespace platform
