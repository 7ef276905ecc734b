#include "norvo_manager_updater.h"
#include "platform/process_setup.h"

int main() {
  platform::prepare_process();
  run_updater();
  return 0;
}
