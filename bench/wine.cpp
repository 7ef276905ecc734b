// The CreateFileW calls of the x64 Windows build's updater under wine64,
// counted from Wine's file trace.

#include "bench.h"

#include <cstdlib>
#include <string_view>

namespace bench {

namespace {

// CreateFileW calls for each entry of an update, under wine64.
constexpr double MAX_CREATE_FILE_PER_ENTRY = 3;

} // namespace

void bench_wine(const Options &options, Rows &rows) {
  if (options.windows_build.empty()) {
    progress("== CreateFileW under wine64: not measured (no --windows-build)");
    return;
  }
  settle();
  Options small = options;
  small.files = options.wine_files;
  small.folders = std::max(1, options.wine_files / 100);
  const std::string files = std::to_string(small.files);
  progress("== CreateFileW calls of an update of " + files + " files under wine64");
  const fs::path base = options.scratch / "wine";
  stage_large_update(base, small);
  fs::copy_file(options.windows_build / "stand_in_manager.exe", base / "norvo_manager.exe",
                fs::copy_options::overwrite_existing);
  // With Wine's own services up, the trace holds the updater's calls (and
  // the started manager's few) only.
  const fs::path wine = start_wine_session(base);
  FifoReader trace(options.scratch / "wine.trace");
  ::setenv("WINEDEBUG", "-all,trace+file", 1);
  const auto started = Clock::now();
  test::Child updater(wine, {(options.windows_build / "updater.exe").string()}, base, trace.path());
  ::unsetenv("WINEDEBUG");
  long create_file = 0;
  trace.read_lines([&](std::string_view line) {
    // Each call traces a line with its arguments and one with its result:
    // the calls are the former.
    if (line.find(":trace:file:CreateFileW ") != std::string_view::npos &&
        line.find(":trace:file:CreateFileW returning ") == std::string_view::npos)
      ++create_file;
  });
  updater.wait();
  const double took = ms(Clock::now() - started);
  if (test::read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
    fail("the Windows updater did not complete the update in " + base.string());
  wait_for_notes(base, "exited", 1);
  fs::remove_all(base);
  const double per_entry = static_cast<double>(create_file) / small.files;
  progress("   " + std::to_string(create_file) + " CreateFileW calls, " + fixed(took) +
           " ms traced");
  rows.push_back({"update of " + files + " files under wine64: CreateFileW per entry",
                  fixed(per_entry, 2), "<= " + fixed(MAX_CREATE_FILE_PER_ENTRY, 0),
                  verdict(per_entry <= MAX_CREATE_FILE_PER_ENTRY)});
}

} // namespace bench
