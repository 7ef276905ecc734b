// The peak memory of a large update, beyond that of a run without a package.

#include "bench.h"

namespace bench {

namespace {

// The memory that each entry of a large update takes at the run's peak,
// beyond what a run without a package takes: far within a 32-bit process for
// the longest list that is read.
constexpr int MEMORY_ENTRIES = 200000;
constexpr double MAX_BYTES_PER_ENTRY = 300;

} // namespace

void bench_memory(const Options &options, Rows &rows) {
  settle();
  progress("== the peak memory of an update of " + std::to_string(MEMORY_ENTRIES) +
           " files, half of them replacing installed ones");
  const fs::path idle = options.scratch / "memory-idle";
  fs::create_directories(idle);
  test::install_manager(idle);
  const long idle_peak = updater_peak_memory_kib(idle);
  wait_for_notes(idle, "exited", 1);
  remove_installation(idle, 0);
  Options large = options;
  large.files = MEMORY_ENTRIES;
  large.folders = 200;
  const fs::path base = options.scratch / "memory";
  stage_large_update(base, large);
  const long peak = updater_peak_memory_kib(base);
  if (peak < 0 || idle_peak < 0)
    fail("cannot read the updater's peak memory (is ptrace allowed?)");
  if (test::read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
    fail("the updater did not complete the update in " + base.string());
  remove_installation(base, 1);
  const double per_entry = static_cast<double>(peak - idle_peak) * 1024 / MEMORY_ENTRIES;
  progress("   peak memory (KiB): " + std::to_string(peak) + ", without a package " +
           std::to_string(idle_peak));
  rows.push_back({"update of " + std::to_string(MEMORY_ENTRIES) + " files, peak memory",
                  fixed(static_cast<double>(peak) / 1024, 2) + " MiB", "", ""});
  rows.push_back({"the same, per entry beyond a run without a package",
                  fixed(per_entry, 0) + " bytes", "<= " + fixed(MAX_BYTES_PER_ENTRY, 0) + " bytes",
                  verdict(per_entry <= MAX_BYTES_PER_ENTRY)});
}

} // namespace bench
