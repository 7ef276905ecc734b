#pragma once

namespace platform {

/// What asked the process to stop, politely: a signal on POSIX, a console
/// control event on Windows. A request is noted, never obeyed at once: the
/// run brings the installation to a whole state first.
enum class StopRequest {
  none,
  interrupt, ///< SIGINT, or Ctrl+C
  terminate, ///< SIGTERM
  hangup,    ///< SIGHUP: the terminal went away
  brk,       ///< Ctrl+Break
  close,     ///< the console window is being closed
  logoff,    ///< the user is logging off
  shutdown,  ///< the system is shutting down
};

/// From here on, every request to stop is noted instead of ending the
/// process; the first one is kept, and later ones change nothing. A request
/// that the caller has this process ignore (a signal ignored as it starts,
/// Ctrl+C disabled for it) stays ignored. Called
/// once, first thing in `main`. Where the system ends the process a few
/// seconds after its request whatever the program does (a console closed,
/// a logoff or a shutdown on Windows), the process is held until `run_over`
/// or until that time is nearly spent.
void note_stop_requests();

/// The first request noted so far; `none` when there was none.
StopRequest stop_request();

/// Says that the run is over, every record written: a process held for it
/// may now end.
void run_over();

/// The request as a record names it ("SIGTERM", "Ctrl+Break").
const char *name_of(StopRequest request);

} // namespace platform
