#include "norvo_manager_updater.h"

int main() {
  NorvoManagerUpdater updater;
  updater.configure_logging();
  if (!updater.lock_installation())
    return 0;
  try {
    if (!updater.recover_interrupted_update() || !updater.check_update_files_dir()) {
      updater.run_norvo_manager_process();
      return 0;
    }
    updater.check_norvo_manager_process();
    updater.do_update_files();
    updater.remove_temp_files();
    updater.run_norvo_manager_process();
  } catch (const RunEnded &) {
  }
  return 0;
}
