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
  // Whatever stops the run unexpectedly, the manager is still started, as a
  // run that finds no package starts it; only the wait for a running manager
  // ends a run without it, and only once is it started.
  bool start_manager = true;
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
    if (!updater.lock_installation()) {
      start_manager = false; // the run that holds the lock starts it
      return 0;
    }
    if (!updater.recover_interrupted_update() || !updater.check_update_files_dir()) {
      start_manager = false;
      updater.run_norvo_manager_process();
      return 0;
    }
    updater.check_norvo_manager_process();
    updater.do_update_files();
    updater.remove_temp_files();
    start_manager = false;
    updater.run_norvo_manager_process();
    updater.discard_kept_originals();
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
