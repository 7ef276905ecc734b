// How soon the manager is back after an update of a real tree (copies of a
// Python library, files of every size in folders of every depth), against a
// bare loop of moves over the same entries: natively, and as the x64
// Windows build under wine64. The manager's start is seen from here, by its
// note file, so that no clock of the Windows side is trusted.

#include "bench.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace bench {

namespace {

// The manager back after an update, against bare moves of its entries.
constexpr double MAX_NATIVE_RATIO = 1.5;
constexpr double MAX_WINE_RATIO = 2;
// The update's new files, in folders that it makes.
constexpr int NEW_FILES = 415;

fs::path default_tree_source() {
  std::vector<fs::path> found;
  std::error_code error;
  for (const fs::directory_entry &entry : fs::directory_iterator("/usr/lib", error))
    if (entry.path().filename().string().rfind("python3.", 0) == 0 && entry.is_directory(error))
      found.push_back(entry.path());
  if (found.empty())
    fail("no /usr/lib/python3.* to copy a tree from: give one with --tree-source");
  return *std::min_element(found.begin(), found.end());
}

/// The regular files below `source` but compiled Python, by path relative
/// to it, sorted.
std::vector<std::string> source_files(const fs::path &source) {
  std::vector<std::string> files;
  for (fs::recursive_directory_iterator at(source, fs::directory_options::skip_permission_denied),
       end;
       at != end; ++at)
    if (at->symlink_status().type() == fs::file_type::regular && at->path().extension() != ".pyc")
      files.push_back(at->path().lexically_relative(source).generic_string());
  std::sort(files.begin(), files.end());
  if (files.empty())
    fail("no files to copy in " + source.string());
  return files;
}

/// Makes the installed tree in `master`: the source's files copied into
/// lib0, lib1, ... until there are `count`. Returns their paths relative to
/// `master`, sorted.
std::vector<std::string> make_master(const fs::path &source, int count, const fs::path &master) {
  const std::vector<std::string> files = source_files(source);
  std::vector<std::string> installed;
  for (int copy = 0; static_cast<int>(installed.size()) < count; ++copy)
    for (size_t i = 0; i < files.size() && static_cast<int>(installed.size()) < count; ++i) {
      std::string relative = "lib" + std::to_string(copy) + "/" + files[i];
      const fs::path to = master / relative;
      fs::create_directories(to.parent_path());
      fs::copy_file(source / files[i], to);
      installed.push_back(std::move(relative));
    }
  std::sort(installed.begin(), installed.end());
  return installed;
}

/// An installation in `base`, a copy of `master` (whose files are
/// `installed`) with `manager` as its manager, and a package that replaces
/// every third installed file and adds NEW_FILES in new folders. Returns
/// the number of the list's entries.
size_t stage_tree_update(const fs::path &master, const std::vector<std::string> &installed,
                         const fs::path &base, const fs::path &manager) {
  test::Child copy(on_path("cp"), {"-a", master.string(), base.string()}, master.parent_path(),
                   "/dev/null");
  if (copy.wait() != 0)
    fail("cannot copy " + master.string() + " to " + base.string());
  std::vector<std::string> entries;
  for (size_t i = 0; i < installed.size(); i += 3)
    entries.push_back(installed[i]);
  for (int k = 0; k < NEW_FILES; ++k)
    entries.push_back("newpkg" + std::to_string(k / 50) + "/sub" + std::to_string(k % 5) + "/mod" +
                      std::to_string(k) + ".py");
  std::string list;
  for (const std::string &entry : entries) {
    test::write_file(base / "files_to_update" / entry, "new " + entry);
    list += entry + "\r\n";
  }
  test::write_file(base / "files_to_update" / "files", list);
  test::write_file(base / "files_to_update" / "version", "9.9");
  test::write_file(base / ".need_reboot", "");
  fs::copy_file(manager, base / "norvo_manager.exe", fs::copy_options::overwrite_existing);
  // A package is staged long before the update: its writes are on disk.
  ::sync();
  return entries.size();
}

/// Runs `program` (the updater, or the loader that runs it) in `base` and
/// gives the time in ms from its start to the start of the manager that it
/// starts, seen by polling for the stand-in's note file about each
/// millisecond. Fails unless the updater ends with status 0, having
/// recorded the update and discarded the kept originals.
double manager_back(const fs::path &program, const std::vector<std::string> &arguments,
                    const fs::path &base) {
  const fs::path notes = base / "manager_starts.log";
  const auto started = Clock::now();
  test::Child updater(program, arguments, base, "/dev/null");
  // The stand-in makes its note file first thing.
  auto ended = Clock::time_point::max();
  while (::access(notes.c_str(), F_OK) != 0) {
    if (ended == Clock::time_point::max() && !updater.running()) {
      if (updater.wait() != 0)
        fail("the updater did not end with status 0 in " + base.string());
      ended = Clock::now();
    }
    if (Clock::now() - std::min(ended, started + std::chrono::minutes(10)) >
        std::chrono::seconds(10))
      fail("the updater did not start the manager in " + base.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double back = ms(Clock::now() - started);
  if (updater.wait() != 0)
    fail("the updater did not end with status 0 in " + base.string());
  if (test::read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
    fail("the updater did not complete the update in " + base.string());
  if (fs::exists(base / ".updater_backup"))
    fail("the updater left its kept originals in " + base.string());
  wait_for_notes(base, "started", 1);
  return back;
}

/// Runs `program` in `base`, timed from its start to its end in ms; fails
/// unless it ends with status 0.
double timed_bare_run(const fs::path &program, const std::vector<std::string> &arguments,
                      const fs::path &base) {
  const auto started = Clock::now();
  test::Child bare(program, arguments, base, "/dev/null");
  const int status = bare.wait();
  const double took = ms(Clock::now() - started);
  if (status != 0)
    fail("the bare moves failed in " + base.string());
  return took;
}

/// Where an updater run's time went, in ms, by the time stamps of its log's
/// records: up to its first move, its moves, and from its last move to the
/// manager's launch. (Nothing after the launch is recorded when all goes well.)
struct Phases {
  double before_moves = 0, moves = 0, to_launch = 0;
};

/// The time of day in ms of a record "YYYY-MM-DD HH:MM:SS,mmm | ...".
double record_time(const std::string &line) {
  const auto number = [&](std::size_t at, std::size_t digits) {
    return std::stod(line.substr(at, digits));
  };
  return ((number(11, 2) * 60 + number(14, 2)) * 60 + number(17, 2)) * 1000 + number(20, 3);
}

Phases phases_of(const fs::path &log) {
  const std::string moved = test::record_start(records::MOVED);
  const std::string launched = test::record(records::LAUNCHED);
  std::istringstream lines(test::read_file(log));
  double first = -1, first_move = -1, last_move = -1, launch = -1;
  for (std::string line; std::getline(lines, line);) {
    const std::size_t bar = line.find(" | ");
    if (bar != 23)
      continue; // a record's second line
    const double at = record_time(line);
    if (first < 0)
      first = at;
    if (line.compare(bar + 3, moved.size(), moved) == 0) {
      if (first_move < 0)
        first_move = at;
      last_move = at;
    } else if (line.compare(bar + 3, launched.size(), launched) == 0) {
      launch = at;
    }
  }
  if (first_move < 0 || launch < 0)
    fail("no moves or no launch in " + log.string());
  return {first_move - first, last_move - first_move, launch - last_move};
}

std::string phases_text(const Phases &phases) {
  return "until the first move " + fixed(phases.before_moves / 1000, 2) + " s, the moves " +
         fixed(phases.moves / 1000, 2) + " s, to the launch " + fixed(phases.to_launch / 1000, 2) +
         " s";
}

/// What one side measures: how to run the updater and the bare loop in an
/// installation (they run in it), and the manager that it gets.
struct Side {
  std::string name;
  fs::path manager;
  fs::path program, bare_program;
  std::vector<std::string> arguments, bare_arguments;
  bool wine = false; // a Wine session is started before each run
};

/// Rounds of the updater and the bare loop in turn, each in a fresh copy of
/// `master`; the ratio of their medians.
double measure_side(const Options &options, const Side &side, const fs::path &master,
                    const std::vector<std::string> &installed) {
  std::vector<double> updater, bare;
  const fs::path base = options.scratch / "tree";
  for (int round = 0; round < options.tree_rounds; ++round) {
    stage_tree_update(master, installed, base, side.manager);
    if (side.wine)
      start_wine_session(options.scratch);
    updater.push_back(manager_back(side.program, side.arguments, base));
    const Phases phases = phases_of(base / "updater.log");
    remove_installation(base, 1);
    stage_tree_update(master, installed, base, side.manager);
    if (side.wine)
      start_wine_session(options.scratch);
    bare.push_back(timed_bare_run(side.bare_program, side.bare_arguments, base));
    remove_installation(base, 0);
    progress("   " + side.name + ", round " + std::to_string(round + 1) + ": updater " +
             fixed(updater.back() / 1000, 2) + " s, bare " + fixed(bare.back() / 1000, 2) + " s");
    progress("     the updater's log: " + phases_text(phases));
  }
  progress("   " + side.name + ": manager back after updater " + fixed(median(updater) / 1000) +
           " s, bare " + fixed(median(bare) / 1000) + " s (medians)");
  return median(updater) / median(bare);
}

/// The Wine server's requests of one traced run under wine64 in a fresh
/// copy of `master`: of the updater, or (`bare`) of the bare loop. Sets
/// `entries` to the number of the list's entries.
std::vector<std::string> traced_requests(const Options &options, const Side &side, bool bare,
                                         const fs::path &master,
                                         const std::vector<std::string> &installed,
                                         std::size_t &entries) {
  const fs::path base = options.scratch / "tree";
  const fs::path trace = options.scratch / "tree-server.trace";
  entries = stage_tree_update(master, installed, base, side.manager);
  const fs::path wine = start_wine_session(base, trace);
  test::Child run(wine, bare ? side.bare_arguments : side.arguments, base, "/dev/null");
  const long pid = only_child();
  if (run.wait() != 0)
    fail("the traced run ended with a failure in " + base.string());
  if (!bare) {
    if (test::read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
      fail("the Windows updater did not complete the update in " + base.string());
    wait_for_notes(base, "exited", 1);
  }
  stop_wine_session();
  remove_installation(base, bare ? 0 : 1);
  std::vector<std::string> requests = server_requests_of(trace, pid);
  fs::remove(trace);
  if (requests.empty())
    fail("no request of the traced run (" + std::to_string(pid) + ") in the server's trace");
  return requests;
}

/// The Wine server's requests per entry of the tree's update, by kind: the
/// updater's until it starts the manager (its first `new_process`), the
/// updater's after that, and the bare loop's; each from one traced run.
void trace_wine_side(const Options &options, const Side &side, const fs::path &master,
                     const std::vector<std::string> &installed, const std::string &tree,
                     Rows &rows) {
  progress("   under wine64, traced: the server's requests per entry by kind");
  std::size_t entries = 0;
  const std::vector<std::string> updater =
      traced_requests(options, side, false, master, installed, entries);
  const std::vector<std::string> bare =
      traced_requests(options, side, true, master, installed, entries);
  enum Column { until_launch, after_launch, bare_loop, columns };
  std::map<std::string, std::array<long, columns>> counts;
  std::array<long, columns> opens{}, all{};
  const auto count = [&](const std::string &request, Column column) {
    ++counts[request][column];
    ++all[column];
    if (is_open_request(request))
      ++opens[column];
  };
  bool launched = false;
  for (const std::string &request : updater) {
    launched = launched || request == "new_process";
    count(request, launched ? after_launch : until_launch);
  }
  for (const std::string &request : bare)
    count(request, bare_loop);
  std::vector<std::pair<std::string, std::array<long, columns>>> kinds(counts.begin(),
                                                                       counts.end());
  std::stable_sort(kinds.begin(), kinds.end(), [](const auto &a, const auto &b) {
    return a.second[until_launch] + a.second[after_launch] >
           b.second[until_launch] + b.second[after_launch];
  });
  const auto per_entry = [&](long count) {
    return fixed(static_cast<double>(count) / static_cast<double>(entries), 2);
  };
  progress("     request: updater until the launch / after it / bare loop, per entry");
  for (const auto &[kind, count] : kinds)
    if (static_cast<double>(count[until_launch] + count[after_launch] + count[bare_loop]) >=
        0.01 * static_cast<double>(entries))
      progress("     " + kind + ": " + per_entry(count[until_launch]) + " / " +
               per_entry(count[after_launch]) + " / " + per_entry(count[bare_loop]));
  progress("     all: " + per_entry(all[until_launch]) + " / " + per_entry(all[after_launch]) +
           " / " + per_entry(all[bare_loop]));
  const std::string figure = tree + " under wine64, per entry: ";
  rows.push_back({figure + "opens until the launch / bare loop",
                  per_entry(opens[until_launch]) + " / " + per_entry(opens[bare_loop]), "", ""});
  rows.push_back({figure + "server requests until the launch / bare loop",
                  per_entry(all[until_launch]) + " / " + per_entry(all[bare_loop]), "", ""});
}

} // namespace

void bench_tree(const Options &options, Rows &rows) {
  settle();
  const fs::path source = options.tree_source.empty() ? default_tree_source() : options.tree_source;
  const fs::path master = options.scratch / "tree-master";
  const auto files = static_cast<size_t>(options.tree_files);
  const std::string tree = "real tree (" + std::to_string(files) + " files, " +
                           std::to_string((files + 2) / 3 + NEW_FILES) + " entries)";
  progress("== manager back after an update of a " + tree + ", against bare moves");
  const auto making = Clock::now();
  const std::vector<std::string> installed = make_master(source, options.tree_files, master);
  progress("   the tree copied from " + source.string() + " in " +
           fixed(ms(Clock::now() - making) / 1000) + " s");

  const Side native{"native",
                    test::stand_in_program(),
                    test::updater_program(),
                    test::programs_folder() / "updater_bench",
                    {},
                    {"--bare-tree-renames", "."}};
  const double native_ratio = measure_side(options, native, master, installed);
  rows.push_back({tree + ": manager back / bare renames, native", fixed(native_ratio, 2),
                  "<= " + fixed(MAX_NATIVE_RATIO, 1), verdict(native_ratio <= MAX_NATIVE_RATIO)});

  if (options.windows_build.empty()) {
    progress("   under wine64: not measured (no --windows-build)");
  } else {
    const fs::path bare_moves = options.windows_build / "bare_moves.exe";
    if (!fs::exists(bare_moves))
      fail("no " + bare_moves.string() + ": build the windows-x64 preset again");
    const fs::path wine = start_wine_session(options.scratch);
    const Side windows{"under wine64",
                       options.windows_build / "stand_in_manager.exe",
                       wine,
                       wine,
                       {(options.windows_build / "updater.exe").string()},
                       {bare_moves.string()},
                       true};
    const double wine_ratio = measure_side(options, windows, master, installed);
    if (options.tree_trace)
      trace_wine_side(options, windows, master, installed, tree, rows);
    ::unsetenv("WINEDEBUG");
    rows.push_back({tree + " under wine64: manager back / bare MoveFileExW loop",
                    fixed(wine_ratio, 2), "<= " + fixed(MAX_WINE_RATIO, 0),
                    verdict(wine_ratio <= MAX_WINE_RATIO)});
  }
  fs::remove_all(master);
}

int bare_tree_renames(const fs::path &base) {
  std::istringstream list(test::read_file(base / "files_to_update" / "files"));
  std::set<std::string> folders; // made, or found there
  for (std::string entry; std::getline(list, entry);) {
    if (!entry.empty() && entry.back() == '\r')
      entry.pop_back();
    if (entry.empty())
      continue;
    for (size_t slash = entry.find('/'); slash != std::string::npos;
         slash = entry.find('/', slash + 1)) {
      std::string folder = entry.substr(0, slash);
      if (folders.count(folder) == 0) {
        if (::mkdir((base / folder).c_str(), 0755) != 0 && errno != EEXIST)
          return 1;
        folders.insert(std::move(folder));
      }
    }
    if (::rename((base / "files_to_update" / entry).c_str(), (base / entry).c_str()) != 0)
      return 1;
  }
  return 0;
}

} // namespace bench
