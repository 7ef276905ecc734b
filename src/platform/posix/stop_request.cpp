#include "platform/stop_request.h"

#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace platform {
namespace {

// Set once, by the first request; read by the run between its steps.
std::atomic<int> first_request{static_cast<int>(StopRequest::none)};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

StopRequest request_of(int signal_number) {
  switch (signal_number) {
  case SIGINT:
    return StopRequest::interrupt;
  case SIGHUP:
    return StopRequest::hangup;
  default:
    return StopRequest::terminate;
  }
}

extern "C" void on_stop_signal(int signal_number) {
  int none = static_cast<int>(StopRequest::none);
  first_request.compare_exchange_strong(none, static_cast<int>(request_of(signal_number)));
}

} // namespace

void note_stop_requests() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  // Every call that a signal interrupts goes on as if none had come; the
  // run looks at the request between its steps.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    // A signal that the caller has this program ignore (SIGHUP under nohup,
    // SIGINT in a shell's background job) stays ignored: it is no request.
    struct sigaction before {};
    if (::sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
      continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

StopRequest stop_request() { return static_cast<StopRequest>(first_request.load()); }

void run_over() {
  // Nothing holds the process here: a signal never ends it by a deadline.
}

const char *name_of(StopRequest request) {
  switch (request) {
  case StopRequest::interrupt:
    return "SIGINT";
  case StopRequest::terminate:
    return "SIGTERM";
  case StopRequest::hangup:
    return "SIGHUP";
  default:
    return "none";
  }
}

} // namespace platform
