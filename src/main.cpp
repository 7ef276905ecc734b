#include "norvo_manager_updater.h"
#include "platform/process_setup.h"

#include <exception>
#include <new>

namespace {

constexpr Message<std::string_view> UNEXPECTED_FAILURE =
    "the run was stopped by an unexpected failure (%s)";

} // namespace

int main() {
  platform::prepare_process();
  NorvoManagerUpdater updater;
  // Once the package has been checked for, the manager is started whatever
  // stops the run after that; only the waits for it end a run without it.
  bool start_manager = false;
  auto stopped_by = [&](const char *what) noexcept {
    try {
      updater.logger.warning(UNEXPECTED_FAILURE, what);
    } catch (...) {
    }
    try {
      if (start_manager)
        updater.run_norvo_manager_process();
    } catch (...) {
    }
  };
  try {
    updater.configure_logging();
    if (!updater.recover_interrupted_update() || !updater.check_update_files_dir()) {
      start_manager = true;
      updater.run_norvo_manager_process();
      return 0;
    }
    updater.check_norvo_manager_process();
    start_manager = true;
    updater.do_update_files();
    updater.remove_temp_files();
    start_manager = false;
    updater.run_norvo_manager_process();
  } catch (const RunEnded &) {
  } catch (const std::bad_alloc &) {
    stopped_by("out of memory");
  } catch (const std::exception &failure) {
    stopped_by(failure.what());
  } catch (...) {
    stopped_by("an unknown exception");
  }
  return 0;
}
