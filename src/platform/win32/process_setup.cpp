#include "platform/process_setup.h"

namespace platform {

void prepare_process() {
  // Nothing to do: handles have no fixed numbers here, so a closed standard
  // stream cannot be taken by a file of the run (writes to it are skipped),
  // and a closed pipe raises no signal.
}

} // namespace platform
