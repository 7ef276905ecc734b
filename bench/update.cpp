// A large update against the bare moves of the same files (the original
// unlinked, the new file renamed in), and an entry nested very deep against
// the bare moves that it needs.

#include "bench.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace bench {

namespace {

// A large update, until the manager is started again, against bare moves.
constexpr double MAX_LARGE_UPDATE_RATIO = 1.3;
// An entry nested deep against the bare moves it needs.
constexpr double MAX_UPDATE_RATIO = 2.5;

/// An installation with its manager and a staged package of one file
/// `levels` folders deep ("a/a/.../f", none of them installed yet), with a
/// plain file before it in the list. Returns the deep entry.
std::string stage_deep_update(const fs::path &base, int levels) {
  fs::create_directories(base / "files_to_update");
  test::install_manager(base);
  // The entry is kept relative and with forward slashes, in step with `folder`: three levels give
  // "a/a/a/f".
  std::string entry;
  fs::path folder = base / "files_to_update";
  for (int level = 0; level < levels; ++level) {
    folder /= "a";
    entry += "a/";
    // Each call passes the whole path, so the base, the package folder and two characters a level
    // must together fit the system's path limit; beyond it mkdir fails and the staging stops here.
    if (::mkdir(folder.c_str(), 0755) != 0)
      fail("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  entry += "f";
  test::write_file(folder / "f", "deep");
  test::write_file(base / "files_to_update" / "x.dll", "new x");
  // The list names the two payload files only. "files" and "version" are the package's own, which
  // is why `bare_deep_update` unlinks them instead of moving them.
  test::write_file(base / "files_to_update" / "files", "x.dll\r\n" + entry + "\r\n");
  test::write_file(base / "files_to_update" / "version", "9.9");
  ::sync();
  return entry;
}

/// The least that the update of `stage_deep_update` takes, in ms: its
/// folders made, its two files moved, the emptied package removed.
double bare_deep_update(const fs::path &base, const std::string &entry, int levels) {
  const fs::path package = base / "files_to_update";
  auto started = Clock::now();
  // Holds the first failure. Every later step tests it and is skipped, so errno is not
  // overwritten, and the report waits until the clock has stopped.
  int error = 0;
  fs::path folder = base;
  // The target folders come first, because rename does not create missing parents.
  for (int level = 0; level < levels && error == 0; ++level) {
    folder /= "a";
    if (::mkdir(folder.c_str(), 0755) != 0)
      error = errno;
  }
  for (const std::string &moved : {entry, std::string("x.dll")})
    if (error == 0 && ::rename((package / moved).c_str(), (base / moved).c_str()) != 0)
      error = errno;
  // rmdir takes only empty folders, so these two must be gone before the loop below reaches the
  // package folder itself.
  for (const char *file : {"files", "version"})
    if (error == 0 && ::unlink((package / file).c_str()) != 0)
      error = errno;
  // Starts at the moved file's old path, so the first parent_path drops "f" and the folders go
  // from the deepest up. With 2 levels it removes a/a, then a, then the package: levels + 1
  // removals, hence the `<=`.
  folder = package / entry;
  for (int level = 0; level <= levels && error == 0; ++level) {
    folder = folder.parent_path();
    if (::rmdir(folder.c_str()) != 0)
      error = errno;
  }
  const double took = ms(Clock::now() - started);
  if (error != 0)
    fail("the bare moves failed in " + base.string() + ": " + std::strerror(error));
  return took;
}

} // namespace

// Each round stages a new installation for each of three runs, because a run uses up its package:
// the updater with each kind of error stream, and the bare moves. The goals compare medians over
// the rounds, not single rounds.
void bench_large_update(const Options &options, Rows &rows) {
  // The list interleaved: the order that costs the most where a cache of
  // folders is smaller than the update's folders.
  const ListOrder order = ListOrder::interleaved;
  progress("== a package of " + std::to_string(options.files) + " files in " +
           std::to_string(options.folders) +
           " folders, half of them replacing installed ones, listed " + name_of(order));
  std::vector<double> updater_ms, piped_ms, renames_ms, launch_ms;
  // Shared by both lambdas, so no folder name repeats: round 0 uses update-0, renames-1 and
  // update-2.
  int round_number = 0;
  auto updater_round = [&](ErrorStream error_stream) {
    fs::path base = options.scratch / ("update-" + std::to_string(round_number++));
    stage_large_update(base, options, order);
    // The wall clock, since the manager's note is subtracted from it as nanoseconds since the
    // epoch; a steady clock has no such fixed origin.
    const auto started = std::chrono::system_clock::now();
    const double took = timed_updater_run(base, error_stream);
    // Only these runs feed `launch_ms`, so each round adds one launch time and piped runs do not
    // mix into it.
    if (error_stream == ErrorStream::null) {
      const long long manager_started = wait_for_notes(base, "started", 1)[0];
      const long long start_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
      launch_ms.push_back(static_cast<double>(manager_started - start_ns) / 1e6);
    }
    std::string log = test::read_file(base / "updater.log");
    // Both signs are required, or a run that stopped early would count as a fast one. Only the
    // last 2000 characters of a longer log are shown.
    if (log.find(UPDATED_LINE) == std::string::npos || fs::exists(base / "files_to_update"))
      fail("the updater did not complete the update in " + base.string() + "\n" +
           log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
    (error_stream == ErrorStream::null ? updater_ms : piped_ms).push_back(took);
    remove_installation(base, 1);
  };
  auto renames_round = [&] {
    fs::path base = options.scratch / ("renames-" + std::to_string(round_number++));
    std::vector<std::string> entries = stage_large_update(base, options, order);
    // The path strings are built before the clock starts, so that the timed loop holds little but
    // the moves.
    std::vector<std::pair<std::string, std::string>> moves;
    moves.reserve(entries.size());
    for (const std::string &entry : entries)
      moves.emplace_back((base / "files_to_update" / entry).string(), (base / entry).string());
    auto started = Clock::now();
    int error = 0;
    for (const auto &[from, to] : moves)
      if (!bare_move(from, to)) {
        // Saved at once, because the calls after the loop may change errno before it is reported.
        error = errno;
        break;
      }
    renames_ms.push_back(ms(Clock::now() - started));
    if (error != 0)
      fail("a rename failed in " + base.string() + ": " + std::strerror(error));
    remove_installation(base, 0);
  };
  for (int round = 0; round < options.rounds; ++round) {
    // Alternating, so that a slow spell of the machine falls on every kind.
    if (round % 2 == 0) {
      // The bare moves stay in the middle in both orders, so each updater run is next to the moves
      // it is compared with.
      updater_round(ErrorStream::null);
      renames_round();
      updater_round(ErrorStream::read_pipe);
    } else {
      updater_round(ErrorStream::read_pipe);
      renames_round();
      updater_round(ErrorStream::null);
    }
    progress("   round " + std::to_string(round + 1) + ": updater " + fixed(updater_ms.back()) +
             " ms (manager started after " + fixed(launch_ms.back()) + " ms), bare moves " +
             fixed(renames_ms.back()) + " ms, updater with a read pipe " + fixed(piped_ms.back()) +
             " ms");
  }
  const double updater = median(updater_ms), renames = median(renames_ms);
  const double launch = median(launch_ms);
  const double piped = median(piped_ms);
  const std::string files = std::to_string(options.files);
  rows.push_back({"update of " + files + " files, updater (stderr to /dev/null)",
                  fixed(updater) + " ms", "", ""});
  rows.push_back({"update of " + files + " files, updater (stderr to a read pipe)",
                  fixed(piped) + " ms", "", ""});
  rows.push_back(
      {"update of " + files + " files, bare loop (unlink the original, rename the new file)",
       fixed(renames) + " ms", "", ""});
  rows.push_back({"update of " + files + " files, until the manager is started",
                  fixed(launch) + " ms", "", ""});
  // The verdict takes the unrounded ratio: 1.304 is printed as 1.30 and still misses the goal of
  // 1.3.
  rows.push_back({"update: until the manager is started / bare moves", fixed(launch / renames, 2),
                  "<= " + fixed(MAX_LARGE_UPDATE_RATIO, 1),
                  verdict(launch / renames <= MAX_LARGE_UPDATE_RATIO)});
  rows.push_back({"update: whole updater run / bare moves", fixed(updater / renames, 2),
                  "<= " + fixed(MAX_LARGE_UPDATE_RATIO, 1),
                  verdict(updater / renames <= MAX_LARGE_UPDATE_RATIO)});
  rows.push_back(
      {"update: updater with read pipe / bare moves", fixed(piped / renames, 2), "", ""});
}

void bench_deep_entry(const Options &options, Rows &rows) {
  settle();
  const int levels = options.deep_levels;
  // Each level adds the two characters "a/" and the file adds one: 1990 levels make 3981
  // characters.
  progress("== one entry " + std::to_string(levels) + " folders deep (" +
           std::to_string(2 * levels + 1) + " characters)");
  std::vector<double> updater_ms, bare_ms;
  int round_number = 0;
  for (int round = 0; round < options.deep_rounds; ++round) {
    fs::path base = options.scratch / ("deep-" + std::to_string(round_number++));
    const std::string entry = stage_deep_update(base, levels);
    const double took = timed_updater_run(base);
    std::string log = test::read_file(base / "updater.log");
    // Reading the text that was staged back from the target shows that the file itself arrived,
    // beyond what the log claims.
    if (log.find(UPDATED_LINE) == std::string::npos || test::read_file(base / entry) != "deep")
      fail("the updater did not complete the update in " + base.string());
    updater_ms.push_back(took);
    remove_installation(base, 1);

    // A second installation is needed: the update has emptied the first package and made the
    // target folders, where mkdir would now fail.
    base = options.scratch / ("deep-" + std::to_string(round_number++));
    // The returned entry can be ignored, since the same number of levels gives the same string as
    // `entry`.
    stage_deep_update(base, levels);
    bare_ms.push_back(bare_deep_update(base, entry, levels));
    remove_installation(base, 0);
    progress("   round " + std::to_string(round + 1) + ": updater " + fixed(updater_ms.back()) +
             " ms, bare moves " + fixed(bare_ms.back()) + " ms");
  }
  const double updater = median(updater_ms), bare = median(bare_ms);
  const std::string deep = "entry " + std::to_string(levels) + " folders deep";
  rows.push_back({deep + ", updater", fixed(updater) + " ms", "", ""});
  rows.push_back({deep + ", bare moves", fixed(bare) + " ms", "", ""});
  // A ratio of medians: 90 ms against 40 ms gives 2.25 and passes, 110 ms gives 2.75 and misses.
  rows.push_back({deep + ": updater / bare moves", fixed(updater / bare, 2),
                  "<= " + fixed(MAX_UPDATE_RATIO, 1), verdict(updater / bare <= MAX_UPDATE_RATIO)});
}

} // namespace bench
