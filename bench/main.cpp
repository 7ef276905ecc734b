// The updater's figures, measured side by side in one run and printed as one
// table: a large update against bare renames of the same files, an entry
// nested very deep, the time no manager runs during an update, a run with
// nothing to update, the scan for a running manager among many processes,
// and how soon the manager is back after an update of a real tree against
// bare moves of its entries, natively and under wine64. The machine may be
// busy, so every figure is a median (or a ratio of medians) over several
// rounds.
//
//   updater_bench [--rounds N] [--downtime-runs N] [--idle-runs N]
//                 [--deep-rounds N] [--extra-processes N] [--scratch DIR]
//                 [--files N] [--folders N] [--windows-build DIR] [--wine-files N]
//                 [--tree-source DIR] [--tree-files N] [--tree-rounds N] [--tree-trace]
//                 [--only update|calls|wine|deep|downtime|missing|idle|scan|memory|tree]
//
// It runs the updater and the stand-in manager that sit beside it, in scratch
// installations below DIR (the system's temporary folder by default). The
// system calls of an update are counted by `strace -c`; with --windows-build
// (the folder that holds the x64 Windows build's updater.exe and
// stand_in_manager.exe), the CreateFileW calls of that build under wine64
// are counted from Wine's file trace, and the tree is updated under wine64
// too (with bare_moves.exe of that build as its bare loop). Counts, unlike
// times, hold on a busy machine. The tree is --tree-files files copied from
// --tree-source (the first /usr/lib/python3.* by default) over and over;
// with --tree-trace, one more run of each under wine64 counts the server's
// requests per entry by kind, from the server's own trace.
// Each section is in a source of its own.

#include "bench.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <utility>

namespace bench {

namespace {

void print_table(const Rows &rows) {
  size_t widths[3] = {6, 8, 4};
  for (const Row &row : rows) {
    widths[0] = std::max(widths[0], row.figure.size());
    widths[1] = std::max(widths[1], row.measured.size());
    widths[2] = std::max(widths[2], row.goal.size());
  }
  auto line = [&](const std::string &a, const std::string &b, const std::string &c,
                  const std::string &d) {
    std::printf("%-*s  %*s  %-*s  %s\n", static_cast<int>(widths[0]), a.c_str(),
                static_cast<int>(widths[1]), b.c_str(), static_cast<int>(widths[2]), c.c_str(),
                d.c_str());
  };
  line("figure", "measured", "goal", "result");
  for (const Row &row : rows)
    line(row.figure, row.measured, row.goal, row.result);
}

Options parse(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--tree-trace") {
      options.tree_trace = true;
      continue;
    }
    if (i + 1 >= argc)
      fail("usage: updater_bench [--rounds N] [--downtime-runs N] [--idle-runs N] "
           "[--deep-rounds N] [--extra-processes N] [--scratch DIR] [--files N] [--folders N] "
           "[--windows-build DIR] [--wine-files N] [--tree-source DIR] [--tree-files N] "
           "[--tree-rounds N] [--tree-trace] "
           "[--only update|calls|wine|deep|downtime|missing|idle|scan|memory|tree]");
    std::string value = argv[++i];
    if (flag == "--rounds")
      options.rounds = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--downtime-runs")
      options.downtime_runs = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--idle-runs")
      options.idle_runs = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--deep-rounds")
      options.deep_rounds = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--extra-processes")
      options.extra_processes = std::max(0, std::atoi(value.c_str()));
    else if (flag == "--files")
      options.files = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--folders")
      options.folders = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--only")
      options.only = value;
    else if (flag == "--scratch")
      options.scratch = value;
    else if (flag == "--windows-build")
      options.windows_build = fs::absolute(value);
    else if (flag == "--wine-files")
      options.wine_files = std::max(100, std::atoi(value.c_str()));
    else if (flag == "--tree-source")
      options.tree_source = fs::absolute(value);
    else if (flag == "--tree-files")
      options.tree_files = std::max(1, std::atoi(value.c_str()));
    else if (flag == "--tree-rounds")
      options.tree_rounds = std::max(1, std::atoi(value.c_str()));
    else
      fail("unknown option " + flag);
  }
  fs::path root = options.scratch.empty() ? fs::temp_directory_path() : options.scratch;
  options.scratch = root / ("updater-bench-" + std::to_string(::getpid()));
  return options;
}

} // namespace

} // namespace bench

int main(int argc, char **argv) {
  using namespace bench;
  if (argc == 3 && std::string(argv[1]) == "--bare-renames")
    return bare_renames(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--bare-tree-renames")
    return bare_tree_renames(argv[2]);
  fs::path scratch;
  try {
    Options options = parse(argc, argv);
    scratch = options.scratch;
    fs::create_directories(scratch);
    // The stand-in started by the updater ends at once.
    ::unsetenv("NORVO_STANDIN_LIFETIME_MS");
    ::unsetenv("NORVO_STANDIN_CHATTER");

    Rows rows;
    const std::pair<const char *, void (*)(const Options &, Rows &)> sections[] = {
        {"update", bench_large_update}, {"calls", bench_calls},
        {"wine", bench_wine},           {"deep", bench_deep_entry},
        {"downtime", bench_downtime},   {"missing", bench_missing_list},
        {"idle", bench_idle_run},       {"scan", bench_scan},
        {"memory", bench_memory},       {"tree", bench_tree}};
    for (const auto &[name, section] : sections)
      if (options.only.empty() || options.only == name)
        section(options, rows);
    std::printf("\n");
    print_table(rows);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "updater_bench: %s\n", error.what());
    if (!scratch.empty()) {
      std::error_code ignored;
      fs::remove_all(scratch, ignored);
    }
    return 1;
  }
  fs::remove_all(scratch);
  return 0;
}
