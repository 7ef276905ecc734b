// The scan for a running manager, among the machine's processes and among
// many more.

#include "bench.h"

#include "norvo_manager_updater.h"

#include <memory>

namespace bench {

namespace {

// A scan before an update should cost no more than a whole run without one.
constexpr double MAX_SCAN_MS = 10;

/// Extra processes that live until this ends.
class Sleepers {
public:
  explicit Sleepers(int count) {
    const fs::path sleep = on_path("sleep");
    for (int i = 0; i < count; ++i)
      sleepers_.push_back(std::make_unique<test::Child>(sleep, std::vector<std::string>{"300"},
                                                        fs::current_path(), "/dev/null"));
  }

private:
  // Each is killed at its end.
  std::vector<std::unique_ptr<test::Child>> sleepers_;
};

} // namespace

void bench_scan(const Options &options, Rows &rows) {
  settle();
  progress("== the scan for a running manager");
  NorvoManagerUpdater updater;
  auto time_scans = [&updater] {
    std::vector<double> times;
    for (int i = 0; i < 30; ++i) {
      auto started = Clock::now();
      if (updater.get_manager_pid_by_path())
        fail("a manager runs from " + updater.norvo_manager_path.string());
      times.push_back(ms(Clock::now() - started));
    }
    return median(times);
  };
  const size_t alone = platform::list_processes().size();
  const double quiet = time_scans();
  double busy = 0;
  size_t crowd = 0;
  {
    Sleepers sleepers(options.extra_processes);
    crowd = platform::list_processes().size();
    busy = time_scans();
  }
  rows.push_back(
      {"process scan, " + std::to_string(alone) + " processes", fixed(quiet, 3) + " ms", "", ""});
  rows.push_back({"process scan, " + std::to_string(crowd) + " processes", fixed(busy, 3) + " ms",
                  "<= " + fixed(MAX_SCAN_MS, 0) + " ms", verdict(busy <= MAX_SCAN_MS)});
}

} // namespace bench
