// The system calls of an update, counted by `strace -c`: counts, unlike
// times, hold on a busy machine.

#include "bench.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace bench {

namespace {

// System calls for each entry of a large update, either order of its list
// (bare moves make 1.5: half the entries replace an original).
constexpr double MAX_CALLS_PER_ENTRY = 6;

/// What `strace -c` counted: all calls, and each kind, the most frequent first.
struct CallCounts {
  long total = 0;
  std::vector<std::pair<std::string, long>> calls;
};

CallCounts read_call_summary(const fs::path &summary) {
  CallCounts counts;
  std::istringstream text(test::read_file(summary));
  for (std::string line; std::getline(text, line);) {
    // "% time  seconds  usecs/call  calls  [errors]  syscall", then a total.
    std::istringstream words(line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;)
      fields.push_back(word);
    if (fields.size() < 5 || !std::isdigit(static_cast<unsigned char>(fields[0][0])))
      continue;
    const long calls = std::atol(fields[3].c_str());
    if (fields.back() == "total")
      counts.total = calls;
    else
      counts.calls.emplace_back(fields.back(), calls);
  }
  std::sort(counts.calls.begin(), counts.calls.end(),
            [](const auto &a, const auto &b) { return a.second > b.second; });
  if (counts.total == 0)
    fail("no call summary in " + summary.string());
  return counts;
}

/// Runs `program` in `folder` under `strace -c` (the program alone, not
/// what it starts) and reads what it counted.
CallCounts counted_calls(const fs::path &program, const std::vector<std::string> &arguments,
                         const fs::path &folder, const fs::path &summary) {
  std::vector<std::string> words{"-c", "-o", summary.string(), program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  test::Child strace(on_path("strace"), words, folder, "/dev/null");
  if (strace.wait() != 0)
    fail("strace did not run " + program.string());
  return read_call_summary(summary);
}

} // namespace

void bench_calls(const Options &options, Rows &rows) {
  settle();
  const std::string files = std::to_string(options.files);
  progress("== system calls of an update of " + files + " files, counted by strace -c");
  const double entries = options.files;
  double grouped = 0;
  for (const ListOrder order : {ListOrder::grouped, ListOrder::interleaved}) {
    const fs::path base = options.scratch / (std::string("calls-updater-") + name_of(order));
    stage_large_update(base, options, order);
    const CallCounts updater =
        counted_calls(test::updater_program(), {}, base, options.scratch / "updater.calls");
    if (test::read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
      fail("the updater did not complete the update in " + base.string());
    remove_installation(base, 1);
    std::string kinds;
    for (size_t i = 0; i < updater.calls.size() && i < 8; ++i)
      kinds += (kinds.empty() ? "" : ", ") + updater.calls[i].first + " " +
               fixed(static_cast<double>(updater.calls[i].second) / entries, 2);
    progress(std::string("   updater, list ") + name_of(order) + ", per entry: " + kinds);
    const double per_entry = static_cast<double>(updater.total) / entries;
    if (order == ListOrder::grouped)
      grouped = per_entry;
    rows.push_back(
        {"update of " + files + " files, list " + name_of(order) + ": system calls per entry",
         fixed(per_entry, 2), "<= " + fixed(MAX_CALLS_PER_ENTRY, 0),
         verdict(per_entry <= MAX_CALLS_PER_ENTRY)});
    if (order == ListOrder::interleaved)
      rows.push_back({"update: system calls per entry, interleaved / grouped",
                      fixed(per_entry / grouped, 2), "", ""});
  }
  const fs::path base = options.scratch / "calls-bare";
  stage_large_update(base, options);
  const CallCounts bare_calls =
      counted_calls(test::programs_folder() / "updater_bench", {"--bare-renames", base.string()},
                    base, options.scratch / "renames.calls");
  remove_installation(base, 0);
  rows.push_back({"update of " + files + " files: system calls per entry, bare moves",
                  fixed(static_cast<double>(bare_calls.total) / entries, 2), "", ""});
}

} // namespace bench
