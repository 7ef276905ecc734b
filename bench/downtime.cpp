// The time that no manager runs during an update: from the end of the
// running manager that the updater waits for to the start of the new one.

#include "bench.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <random>

namespace bench {

namespace {

constexpr double MAX_DOWNTIME_MS = 50;

/// When the run logged its record `message`, in nanoseconds since the epoch
/// (to the millisecond of the log's time stamps); -1 when it did not.
long long record_time_ns(const std::string &log, const std::string &message) {
  size_t at = log.find(" | " + message + "\n");
  if (at == std::string::npos || at < 23)
    return -1;
  std::tm local{};
  int millis = 0;
  if (std::sscanf(log.c_str() + at - 23, "%4d-%2d-%2d %2d:%2d:%2d,%3d", &local.tm_year,
                  &local.tm_mon, &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec,
                  &millis) != 7)
    return -1;
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  return (static_cast<long long>(std::mktime(&local)) * 1000 + millis) * 1000000;
}

} // namespace

void bench_downtime(const Options &options, Rows &rows) {
  settle();
  progress("== downtime: the manager ends 100..1500 ms after the updater starts");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> offset_ms(100, 1500);
  std::vector<double> downtimes, offsets;
  for (int run = 0; run < options.downtime_runs; ++run) {
    fs::path base = options.scratch / ("downtime-" + std::to_string(run));
    fs::create_directories(base / "files_to_update");
    test::install_manager(base);
    test::write_file(base / "app.dll", "old");
    test::write_file(base / "files_to_update" / "app.dll", "new");
    test::write_file(base / "files_to_update" / "files", "app.dll\r\n");
    test::write_file(base / "files_to_update" / "version", "9.9");
    ::sync();

    const int offset = offset_ms(random);
    test::Child manager(base / "norvo_manager.exe", {std::to_string(offset)}, base, "/dev/null");
    wait_for_notes(base, "started", 1);
    timed_updater_run(base);
    manager.wait();
    std::vector<long long> started = wait_for_notes(base, "started", 2);
    std::vector<long long> exited = wait_for_notes(base, "exited", 2);
    std::string log = test::read_file(base / "updater.log");
    if (log.find(test::record(records::STILL_RUNNING)) == std::string::npos ||
        log.find(UPDATED_LINE) == std::string::npos)
      fail("the updater did not wait for the manager and update in " + base.string() + "\n" + log);
    downtimes.push_back(static_cast<double>(started[1] - exited[0]) / 1e6);
    offsets.push_back(offset);
    // Where the time went, to the millisecond of the log.
    const long long moved = record_time_ns(log, test::moved("app.dll"));
    const long long launched = record_time_ns(log, test::LAUNCHED);
    auto span = [](long long from, long long to) {
      return fixed(static_cast<double>(to - from) / 1e6, 0);
    };
    progress("   manager lifetime " + std::to_string(offset) + " ms: downtime " +
             fixed(downtimes.back(), 2) + " ms (exit to moved " + span(exited[0], moved) +
             ", moved to launched " + span(moved, launched) + ", launched to started " +
             span(launched, started[1]) + ")");
    remove_installation(base, 2);
  }
  const double middle = median(downtimes);
  rows.push_back({"downtime, median of " + std::to_string(downtimes.size()) + " runs",
                  fixed(middle, 2) + " ms", "<= " + fixed(MAX_DOWNTIME_MS, 0) + " ms",
                  verdict(middle <= MAX_DOWNTIME_MS)});
  rows.push_back({"downtime, maximum", fixed(maximum(downtimes), 2) + " ms", "", ""});
}

} // namespace bench
