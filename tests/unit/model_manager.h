#pragma once

#include "disk_model.h"
#include "run_protocol.h"

#include <map>
#include <optional>
#include <string>

namespace test {

/// The manager as a run over the disk model meets it: running when the run
/// begins, until the run waits for it, and started again, in memory, where
/// the run starts it. It notes what a test checks: how often it was started
/// or held back, and the files as they were at its start. Nothing is started
/// once the power is gone.
class ModelManager : public RunProtocol::Manager {
public:
  using Files = std::map<std::string, std::string>;

  explicit ModelManager(const DiskModel &disk) : disk_(disk) {}

  bool wait_until_ended() override {
    running = false;
    return true;
  }

  bool start(bool may_start) noexcept override {
    if (disk_.powered_off())
      return true;
    if (!may_start) {
      ++held_back;
      return true;
    }
    ++starts;
    running = true;
    files_at_start = disk_.files();
    return true;
  }

  /// Whether a process of it runs: none from the run's wait to its start.
  bool running = true;
  int starts = 0;
  /// How often the run held it back, the installation perhaps half updated.
  int held_back = 0;
  /// Every file as the last start found it.
  std::optional<Files> files_at_start;

private:
  const DiskModel &disk_;
};

} // namespace test
