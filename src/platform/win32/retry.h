#pragma once

// How the Windows file layer meets files and folders that another program
// holds for a moment: refused calls tried again within a bound, and a
// refusal that outlasts it reported with the processes that hold the file.

#include "platform/files.h"
#include "platform/win32/win32_support.h"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform::win32 {

// Refusals that pass once whoever holds the file lets go of it: a scanner or
// an indexer opening the files that the manager left, or the package's new
// ones.
inline bool is_transient(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_LOCK_VIOLATION;
}

// How long refused operations are retried: one operation for about 10 s, so
// that a short hold never costs the update, and all of a run's together for
// about 30 s, so that files held for good still end in the roll-back soon.
constexpr ULONGLONG RETRY_BOUND_MS = 10000;
constexpr ULONGLONG RUN_RETRY_BOUND_MS = 30000;
constexpr DWORD LONGEST_PAUSE_MS = 250;

// Runs `attempt` until it succeeds, fails with an error that `transient` does
// not accept, or its time is up; returns the last error code, 0 on success.
// The time waited is added to `waits`, the waiting done so far by the steps
// that share the budget; with waiting off, `attempt` runs once. Pauses grow
// from 10 ms to a quarter of a second, so that the operation goes on soon
// after the holder lets go.
template <typename Attempt, typename Transient>
DWORD retry(HoldWaits &waits, Attempt attempt, Transient transient) {
  ULONGLONG started = 0;
  DWORD pause_ms = 10;
  for (;;) {
    const bool done = attempt();
    const DWORD code = done ? 0 : GetLastError();
    const ULONGLONG now = GetTickCount64();
    if (code == 0 || !transient(code) || !waits.enabled) {
      if (started != 0)
        waits.spent_ms += now - started;
      return code;
    }
    if (started == 0)
      started = now;
    const ULONGLONG waited = now - started;
    const ULONGLONG run_left =
        waits.spent_ms < RUN_RETRY_BOUND_MS ? RUN_RETRY_BOUND_MS - waits.spent_ms : 0;
    const ULONGLONG bound = std::min(RETRY_BOUND_MS, run_left);
    if (waited >= bound) {
      waits.spent_ms += waited;
      return code;
    }
    Sleep(static_cast<DWORD>(std::min<ULONGLONG>(pause_ms, bound - waited)));
    pause_ms = std::min(pause_ms * 2, LONGEST_PAUSE_MS);
  }
}

/// Names the processes that hold any of `files` open, as the Restart Manager
/// sees them, or says that the system could not tell.
std::string holders_of(std::initializer_list<const Path *> files);

/// The error for `code` from `call` on `paths`; when the file was held for
/// longer than the retries waited, the details say by whom.
template <typename... Paths>
SystemError refused(DWORD code, std::string_view call, const Paths &...paths) {
  SystemError error = error_from_code(code, call, paths...);
  if (is_transient(code))
    error.message += " " + holders_of({&paths...});
  return error;
}

} // namespace platform::win32
