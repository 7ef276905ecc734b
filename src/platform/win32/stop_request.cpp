#include "platform/stop_request.h"

#include "platform/win32/win32_support.h"

#include <atomic>

namespace platform {
namespace {

// Set once, by the first request; read by the run between its steps.
std::atomic<int> first_request{static_cast<int>(StopRequest::none)};

// Set by `run_over`: a handler that holds the process may let it go.
HANDLE run_over_event = nullptr;

/// Windows ends a console program about five seconds after a close, a logoff
/// or a shutdown, however its handler answers; the handler holds the process
/// for the run a little less than that.
constexpr DWORD HOLD_BOUND_MS = 4500;

void note(StopRequest request) {
  int none = static_cast<int>(StopRequest::none);
  first_request.compare_exchange_strong(none, static_cast<int>(request));
}

/// Whether this process runs in the services' session, where a logoff is
/// some user's, never this process's end.
bool in_services_session() {
  DWORD session = 0;
  return ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0;
}

// Called on a thread of its own for each event. After a close, a logoff or a
// shutdown the system ends the process once the handler returns, so it
// returns only when the run is over (the process then ends by itself, with
// its own status, before the wait is out) or when the time is nearly spent;
// the journal's recovery is the fallback then, as after a power cut.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
    note(StopRequest::interrupt);
    return TRUE;
  case CTRL_BREAK_EVENT:
    note(StopRequest::brk);
    return TRUE;
  case CTRL_CLOSE_EVENT:
    note(StopRequest::close);
    break;
  case CTRL_LOGOFF_EVENT:
    // A program of the services' session hears every user's logoff, and
    // lives on after it.
    if (in_services_session())
      return TRUE;
    note(StopRequest::logoff);
    break;
  case CTRL_SHUTDOWN_EVENT:
    note(StopRequest::shutdown);
    break;
  default:
    return FALSE;
  }
  const ULONGLONG deadline = GetTickCount64() + HOLD_BOUND_MS;
  if (run_over_event != nullptr)
    WaitForSingleObject(run_over_event, HOLD_BOUND_MS);
  // Once the run is over the process is ending on its own: returning now
  // would have the system end it first, with a status of its own.
  const ULONGLONG now = GetTickCount64();
  if (now < deadline)
    Sleep(static_cast<DWORD>(deadline - now));
  return TRUE;
}

} // namespace

void note_stop_requests() {
  run_over_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

StopRequest stop_request() { return static_cast<StopRequest>(first_request.load()); }

void run_over() {
  if (run_over_event != nullptr)
    SetEvent(run_over_event);
}

const char *name_of(StopRequest request) {
  switch (request) {
  case StopRequest::interrupt:
    return "Ctrl+C";
  case StopRequest::brk:
    return "Ctrl+Break";
  case StopRequest::close:
    return "the console closed";
  case StopRequest::logoff:
    return "logoff";
  case StopRequest::shutdown:
    return "shutdown";
  default:
    return "none";
  }
}

} // namespace platform
