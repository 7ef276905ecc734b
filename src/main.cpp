#include "norvo_manager_updater.h"
#include "platform/process_setup.h"
#include "platform/stop_request.h"

int main() {
  platform::prepare_process();
  // From here on a request to stop is noted, and the run answers it between
  // its steps.
  platform::note_stop_requests();
  run_updater();
  platform::run_over();
  return 0;
}
