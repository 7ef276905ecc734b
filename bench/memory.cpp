// The peak memory of a large update, beyond that of a run without a package,
// and where it goes.

#include "bench.h"

#include <unistd.h>

namespace bench {

namespace {

// The memory that each entry of a large update takes at the run's peak,
// beyond what a run without a package takes: far within a 32-bit process for
// the longest list that is read (1,000,000 entries).
constexpr int MEMORY_ENTRIES = 200000;
constexpr int MEMORY_FOLDERS = 1000;
constexpr double MAX_BYTES_PER_ENTRY = 150;

/// Entry `number` of the large update: "dir{number % 1000}/sub/file_{number}.dat".
std::string memory_entry(int number) {
  return "dir" + std::to_string(number % MEMORY_FOLDERS) + "/sub/file_" + std::to_string(number) +
         ".dat";
}

/// An installation with its manager and a staged package of the large
/// update, every source there and every second file replacing an installed
/// one, listed in `order`. Gives the list's text.
std::string stage_memory_update(const fs::path &base, ListOrder order) {
  const fs::path package = base / "files_to_update";
  fs::create_directories(package);
  test::install_manager(base);
  for (int folder = 0; folder < MEMORY_FOLDERS; ++folder) {
    const std::string name = "dir" + std::to_string(folder) + "/sub";
    fs::create_directories(base / name);
    fs::create_directories(package / name);
  }
  std::string list;
  const auto add = [&](int number) {
    const std::string entry = memory_entry(number);
    test::write_file(package / entry, "new " + std::to_string(number));
    if (number % 2 == 0)
      test::write_file(base / entry, "old " + std::to_string(number));
    list += entry + "\r\n";
  };
  if (order == ListOrder::interleaved)
    for (int number = 0; number < MEMORY_ENTRIES; ++number)
      add(number);
  else
    for (int folder = 0; folder < MEMORY_FOLDERS; ++folder)
      for (int number = folder; number < MEMORY_ENTRIES; number += MEMORY_FOLDERS)
        add(number);
  test::write_file(package / "files", list);
  test::write_file(package / "version", "9.9");
  ::sync();
  return list;
}

} // namespace

void bench_memory(const Options &options, Rows &rows) {
  settle();
  progress("== the peak memory of an update of " + std::to_string(MEMORY_ENTRIES) + " files in " +
           std::to_string(MEMORY_FOLDERS) + " folders, half of them replacing installed ones");
  const fs::path idle = options.scratch / "memory-idle";
  fs::create_directories(idle);
  test::install_manager(idle);
  const long idle_peak = updater_peak_memory_kib(idle);
  wait_for_notes(idle, "exited", 1);
  remove_installation(idle, 0);
  for (const ListOrder order : {ListOrder::grouped, ListOrder::interleaved}) {
    const fs::path base = options.scratch / "memory";
    stage_memory_update(base, order);
    const long peak = updater_peak_memory_kib(base);
    if (peak < 0 || idle_peak < 0)
      fail("cannot read the updater's peak memory (is ptrace allowed?)");
    if (test::read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
      fail("the updater did not complete the update in " + base.string());
    remove_installation(base, 1);
    const double per_entry = static_cast<double>(peak - idle_peak) * 1024 / MEMORY_ENTRIES;
    progress(std::string("   ") + name_of(order) + ": peak memory (KiB): " + std::to_string(peak) +
             ", without a package " + std::to_string(idle_peak));
    rows.push_back({"update of " + std::to_string(MEMORY_ENTRIES) + " files, " + name_of(order) +
                        ", peak memory",
                    fixed(static_cast<double>(peak) / 1024, 2) + " MiB", "", ""});
    rows.push_back({"the same, per entry beyond a run without a package",
                    fixed(per_entry, 0) + " bytes",
                    "<= " + fixed(MAX_BYTES_PER_ENTRY, 0) + " bytes",
                    verdict(per_entry <= MAX_BYTES_PER_ENTRY)});
  }
}

} // namespace bench
