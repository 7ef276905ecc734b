// Short runs: a list whose files are all missing, and runs without a
// package, their time and their peak memory.

#include "bench.h"

namespace bench {

namespace {

// A list of 100,000 entries whose files are all missing fails at its first,
// in a few idle runs' time.
constexpr double MAX_MISSING_LIST_MS = 100;
constexpr double MAX_MISSING_IDLE_RATIO = 5;
constexpr double MAX_IDLE_MS = 10;
constexpr double MAX_IDLE_KIB = 4096;

} // namespace

void bench_missing_list(const Options &options, Rows &rows) {
  settle();
  progress("== a list of 100,000 entries, none of them in the package");
  std::string list;
  for (int i = 0; i < 100000; ++i)
    list += "missing/" + std::to_string(i) + ".dat\r\n";
  std::vector<double> walls;
  for (int run = 0; run < 5; ++run) {
    fs::path base = options.scratch / ("missing" + std::to_string(run));
    fs::create_directories(base / "files_to_update");
    test::install_manager(base);
    test::write_file(base / "files_to_update" / "files", list);
    test::write_file(base / "files_to_update" / "version", "2.0");
    walls.push_back(timed_updater_run(base));
    if (test::read_file(base / "updater.log").find("is not in the update package") ==
        std::string::npos)
      fail("the update did not fail at its first missing file in " + base.string());
    remove_installation(base, 1);
  }
  // Idle runs in the same sitting, interleaved with nothing else, for the
  // ratio: both are dominated by the run's fixed costs on a quiet machine.
  const fs::path idle = options.scratch / "missing-idle";
  fs::create_directories(idle);
  test::install_manager(idle);
  std::vector<double> idle_walls;
  for (int run = 0; run < 9; ++run) {
    idle_walls.push_back(timed_updater_run(idle));
    wait_for_notes(idle, "exited", static_cast<std::size_t>(run) + 1);
  }
  remove_installation(idle, 0);
  progress("   wall times (ms): " + list_of(walls, 2) + "; idle runs: " + list_of(idle_walls, 2));
  const double wall = median(walls), ratio = wall / median(idle_walls);
  rows.push_back({"100,000 missing entries, median of " + std::to_string(walls.size()),
                  fixed(wall, 2) + " ms", "<= " + fixed(MAX_MISSING_LIST_MS, 0) + " ms",
                  verdict(wall <= MAX_MISSING_LIST_MS)});
  rows.push_back(
      {"the same, against the median of " + std::to_string(idle_walls.size()) + " idle runs",
       fixed(ratio, 2) + " idle runs", "<= " + fixed(MAX_MISSING_IDLE_RATIO, 0),
       verdict(ratio <= MAX_MISSING_IDLE_RATIO)});
}

void bench_idle_run(const Options &options, Rows &rows) {
  settle();
  progress("== runs without a package");
  fs::path base = options.scratch / "idle";
  fs::create_directories(base);
  test::install_manager(base);
  std::vector<double> walls, peaks;
  size_t manager_runs = 0;
  for (int run = 0; run < options.idle_runs; ++run) {
    walls.push_back(timed_updater_run(base));
    // The started manager ends before the next run, so as not to slow it.
    wait_for_notes(base, "exited", ++manager_runs);
  }
  for (int run = 0; run < 5; ++run) {
    long peak = updater_peak_memory_kib(base);
    if (peak < 0)
      fail("cannot read the updater's peak memory (is ptrace allowed?)");
    peaks.push_back(static_cast<double>(peak));
    wait_for_notes(base, "exited", ++manager_runs);
  }
  progress("   wall times (ms): " + list_of(walls, 2));
  progress("   peak memory (KiB): " + list_of(peaks, 0));
  const double wall = median(walls), peak = maximum(peaks);
  rows.push_back({"run without a package, median of " + std::to_string(walls.size()),
                  fixed(wall, 2) + " ms", "<= " + fixed(MAX_IDLE_MS, 0) + " ms",
                  verdict(wall <= MAX_IDLE_MS)});
  rows.push_back(
      {"run without a package, peak memory (largest of " + std::to_string(peaks.size()) + ")",
       fixed(peak / 1024, 2) + " MiB", "<= " + fixed(MAX_IDLE_KIB / 1024, 0) + " MiB",
       verdict(peak <= MAX_IDLE_KIB)});
  remove_installation(base, 0);
}

} // namespace bench
