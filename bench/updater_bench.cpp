// The updater's figures, measured side by side in one run and printed as one
// table: a large update against bare renames of the same files, an entry
// nested very deep, the time no manager runs during an update, a run with
// nothing to update, and the scan for a running manager among many
// processes. The machine may be busy, so every figure is a median (or a
// ratio of medians) over several rounds.
//
//   updater_bench [--rounds N] [--downtime-runs N] [--idle-runs N]
//                 [--deep-rounds N] [--extra-processes N] [--scratch DIR]
//                 [--files N] [--folders N] [--windows-build DIR] [--wine-files N]
//                 [--only update|calls|wine|deep|downtime|missing|idle|scan|memory]
//
// It runs the updater and the stand-in manager that sit beside it, in scratch
// installations below DIR (the system's temporary folder by default). The
// system calls of an update are counted by `strace -c`; with --windows-build
// (the folder that holds the x64 Windows build's updater.exe and
// stand_in_manager.exe), the CreateFileW calls of that build under wine64
// are counted from Wine's file trace. Counts, unlike times, hold on a busy
// machine.

#include "norvo_manager_updater.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 5;
  int downtime_runs = 7;
  int idle_runs = 50;
  int extra_processes = 300;
  int files = 10000;
  int folders = 100;
  int deep_levels = 1990;
  int deep_rounds = 3;
  int wine_files = 1000;
  std::string only; // one section, or all when empty
  fs::path scratch;
  fs::path windows_build; // the x64 Windows build's programs; none: no Wine section
};

// Goals.
// An entry nested deep against the bare moves it needs.
constexpr double MAX_UPDATE_RATIO = 2.5;
// A large update, until the manager is started again, against bare renames.
constexpr double MAX_LARGE_UPDATE_RATIO = 1.3;
// System calls for each entry of a large update (bare renames make 1).
constexpr double MAX_CALLS_PER_ENTRY = 6;
// CreateFileW calls for each entry of an update, under wine64.
constexpr double MAX_CREATE_FILE_PER_ENTRY = 3;
constexpr double MAX_DOWNTIME_MS = 50;
constexpr double MAX_IDLE_MS = 10;
// A list of 100,000 entries whose files are all missing fails at its first.
constexpr double MAX_MISSING_LIST_MS = 100;
constexpr double MAX_IDLE_KIB = 4096;
// A scan before an update should cost no more than a whole run without one.
constexpr double MAX_SCAN_MS = 10;
// The memory that each entry of a large update takes at the run's peak,
// beyond what a run without a package takes: far within a 32-bit process for
// the longest list that is read.
constexpr int MEMORY_ENTRIES = 200000;
constexpr double MAX_BYTES_PER_ENTRY = 300;

const char UPDATED_LINE[] = "Norvo manager was updated to 9.9 version";

[[noreturn]] void fail(const std::string &what) { throw std::runtime_error(what); }

double ms(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double maximum(const std::vector<double> &values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string fixed(double value, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string list_of(const std::vector<double> &values, int decimals = 1) {
  std::string text;
  for (double value : values)
    text += (text.empty() ? "" : " ") + fixed(value, decimals);
  return text;
}

fs::path programs_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

void write_file(const fs::path &path, const std::string &contents) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    fail("cannot create " + path.string() + ": " + std::strerror(errno));
  ssize_t written = ::write(fd, contents.data(), contents.size());
  ::close(fd);
  if (written != static_cast<ssize_t>(contents.size()))
    fail("cannot write " + path.string());
}

std::string read_file(const fs::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// --- Programs -------------------------------------------------------------

/// Starts `program` in `folder` with its input and output on the null device
/// and its error stream on `stderr_fd` (the null device when -1).
pid_t spawn(const fs::path &program, const std::vector<std::string> &arguments,
            const fs::path &folder, int stderr_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  else
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!folder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int error = program.has_parent_path()
                  ? posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                  : posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    fail("cannot start " + program.string() + ": " + std::strerror(error));
  return pid;
}

struct Finished {
  double wall_ms = 0;
  int status = 0;
};

enum class ErrorStream { null, read_pipe };

/// Runs the updater in `folder` and times it from its start to its end.
Finished run_updater(const fs::path &folder, ErrorStream error_stream = ErrorStream::null) {
  static const fs::path updater = programs_folder() / "updater";
  int pipe_fds[2] = {-1, -1};
  if (error_stream == ErrorStream::read_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
    fail("pipe2 failed");
  auto started = Clock::now();
  pid_t pid = spawn(updater, {}, folder, pipe_fds[1]);
  if (pipe_fds[1] >= 0) {
    ::close(pipe_fds[1]);
    char buffer[65536];
    while (::read(pipe_fds[0], buffer, sizeof buffer) > 0) {
    }
    ::close(pipe_fds[0]);
  }
  Finished finished;
  if (::waitpid(pid, &finished.status, 0) != pid)
    fail("waitpid failed");
  finished.wall_ms = ms(Clock::now() - started);
  if (!WIFEXITED(finished.status) || WEXITSTATUS(finished.status) != 0)
    fail("the updater did not end with status 0 in " + folder.string());
  return finished;
}

/// In a child of fork: becomes the updater, traced, in `folder`.
[[noreturn]] void exec_traced(const std::string &program, const std::string &folder) {
  int null = ::open("/dev/null", O_RDWR);
  if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || null < 0 ||
      ::chdir(folder.c_str()) != 0)
    ::_exit(127);
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
  ::_exit(127);
}

long peak_memory_kib(pid_t pid) {
  std::istringstream text(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(text, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

/// The updater's peak resident memory in KiB in one run in `folder`, read
/// from its VmHWM at its exit; -1 when the system does not allow that.
/// (A child's ru_maxrss will not do: a child started with vfork, as
/// posix_spawn starts it, counts the parent's own peak as its own, and one
/// started with fork counts the pages it shares with the parent.)
long updater_peak_memory_kib(const fs::path &folder) {
  static const fs::path updater = programs_folder() / "updater";
  const std::string program = updater.string(), place = folder.string();
  pid_t pid = ::fork();
  if (pid < 0)
    fail("fork failed");
  if (pid == 0)
    exec_traced(program, place);
  long peak = -1;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
      fail("waitpid failed");
    if (WIFEXITED(status) || WIFSIGNALED(status))
      return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? peak : -1;
    long forwarded = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8)))
      peak = peak_memory_kib(pid);
    else if (WSTOPSIG(status) == SIGTRAP) // at its start: stop it again at its end
      ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    else
      forwarded = WSTOPSIG(status);
    // ptrace takes the signal to deliver in place of its data pointer.
    ::ptrace(PTRACE_CONT, pid, nullptr,
             reinterpret_cast<void *>(forwarded)); // NOLINT(performance-no-int-to-ptr)
  }
}

// --- Installations --------------------------------------------------------

void install_manager(const fs::path &base) {
  fs::copy_file(programs_folder() / "stand_in_manager", base / "norvo_manager.exe",
                fs::copy_options::overwrite_existing);
}

/// The stand-in's notes: the times of its lines that start with `word`, in
/// nanoseconds since the epoch.
std::vector<long long> manager_notes(const fs::path &base, const std::string &word) {
  std::vector<long long> times;
  std::istringstream text(read_file(base / "manager_starts.log"));
  for (std::string line; std::getline(text, line);)
    if (line.rfind(word + " ", 0) == 0)
      times.push_back(std::atoll(line.c_str() + word.size() + 1));
  return times;
}

/// Waits until the stand-in noted `word` `count` times.
std::vector<long long> wait_for_notes(const fs::path &base, const std::string &word, size_t count) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto times = manager_notes(base, word);
    if (times.size() >= count)
      return times;
    if (Clock::now() > deadline)
      fail("the stand-in manager in " + base.string() + " did not note \"" + word + "\" " +
           std::to_string(count) + " times");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

/// An installation with its manager and a staged package of `files` files in
/// `folders` folders, every second one replacing an installed file. Returns
/// the list's entries.
std::vector<std::string> stage_large_update(const fs::path &base, const Options &options) {
  fs::create_directories(base / "files_to_update");
  install_manager(base);
  std::vector<std::string> entries;
  std::string list;
  const int per_folder = options.files / options.folders;
  for (int folder = 0; folder < options.folders; ++folder) {
    const std::string name = "dir" + std::to_string(folder);
    fs::create_directory(base / name);
    fs::create_directory(base / "files_to_update" / name);
    for (int file = 0; file < per_folder; ++file) {
      const int number = folder * per_folder + file;
      std::string entry = name + "/file" + std::to_string(number) + ".dll";
      write_file(base / "files_to_update" / entry, "new " + std::to_string(number));
      if (number % 2 == 0)
        write_file(base / entry, "old " + std::to_string(number));
      list += entry + "\r\n";
      entries.push_back(std::move(entry));
    }
  }
  write_file(base / "files_to_update" / "files", list);
  write_file(base / "files_to_update" / "version", "9.9");
  write_file(base / ".need_reboot", "");
  // A package is staged long before the update: its writes are on disk.
  ::sync();
  return entries;
}

/// Removes an installation once the manager that the updater started is gone.
void remove_installation(const fs::path &base, size_t manager_runs) {
  if (fs::exists(base / "norvo_manager.exe") && manager_runs > 0)
    wait_for_notes(base, "exited", manager_runs);
  fs::remove_all(base);
}

// --- The figures ----------------------------------------------------------

struct Row {
  std::string figure;
  std::string measured;
  std::string goal;
  std::string result; // PASS, MISS, or empty for a figure without a goal
};

std::string verdict(bool pass) { return pass ? "PASS" : "MISS"; }

void progress(const std::string &text) { std::fprintf(stderr, "%s\n", text.c_str()); }

/// Lets the writes of the section before reach the disk, so that their
/// write-back does not slow the next one.
void settle() {
  ::sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

void bench_large_update(const Options &options, std::vector<Row> &rows) {
  progress("== a package of " + std::to_string(options.files) + " files in " +
           std::to_string(options.folders) + " folders, half of them replacing installed ones");
  std::vector<double> updater_ms, piped_ms, renames_ms, launch_ms;
  int round_number = 0;
  auto updater_round = [&](ErrorStream error_stream) {
    fs::path base = options.scratch / ("update-" + std::to_string(round_number++));
    stage_large_update(base, options);
    const auto started = std::chrono::system_clock::now();
    Finished finished = run_updater(base, error_stream);
    if (error_stream == ErrorStream::null) {
      const long long manager_started = wait_for_notes(base, "started", 1)[0];
      const long long start_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
      launch_ms.push_back(static_cast<double>(manager_started - start_ns) / 1e6);
    }
    std::string log = read_file(base / "updater.log");
    if (log.find(UPDATED_LINE) == std::string::npos || fs::exists(base / "files_to_update"))
      fail("the updater did not complete the update in " + base.string() + "\n" +
           log.substr(log.size() > 2000 ? log.size() - 2000 : 0));
    (error_stream == ErrorStream::null ? updater_ms : piped_ms).push_back(finished.wall_ms);
    remove_installation(base, 1);
  };
  auto renames_round = [&] {
    fs::path base = options.scratch / ("renames-" + std::to_string(round_number++));
    std::vector<std::string> entries = stage_large_update(base, options);
    std::vector<std::pair<std::string, std::string>> moves;
    moves.reserve(entries.size());
    for (const std::string &entry : entries)
      moves.emplace_back((base / "files_to_update" / entry).string(), (base / entry).string());
    auto started = Clock::now();
    int error = 0;
    for (const auto &[from, to] : moves)
      if (::rename(from.c_str(), to.c_str()) != 0) {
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
      updater_round(ErrorStream::null);
      renames_round();
      updater_round(ErrorStream::read_pipe);
    } else {
      updater_round(ErrorStream::read_pipe);
      renames_round();
      updater_round(ErrorStream::null);
    }
    progress("   round " + std::to_string(round + 1) + ": updater " + fixed(updater_ms.back()) +
             " ms (manager started after " + fixed(launch_ms.back()) + " ms), renames " +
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
      {"update of " + files + " files, bare rename loop", fixed(renames) + " ms", "", ""});
  rows.push_back({"update of " + files + " files, until the manager is started",
                  fixed(launch) + " ms", "", ""});
  rows.push_back({"update: until the manager is started / bare renames", fixed(launch / renames, 2),
                  "<= " + fixed(MAX_LARGE_UPDATE_RATIO, 1),
                  verdict(launch / renames <= MAX_LARGE_UPDATE_RATIO)});
  rows.push_back({"update: whole updater run / bare renames", fixed(updater / renames, 2),
                  "<= " + fixed(MAX_LARGE_UPDATE_RATIO, 1),
                  verdict(updater / renames <= MAX_LARGE_UPDATE_RATIO)});
  rows.push_back(
      {"update: updater with read pipe / bare renames", fixed(piped / renames, 2), "", ""});
}

// --- Counted calls ----------------------------------------------------------

/// What `strace -c` counted: all calls, and each kind, the most frequent first.
struct CallCounts {
  long total = 0;
  std::vector<std::pair<std::string, long>> calls;
};

CallCounts read_call_summary(const fs::path &summary) {
  CallCounts counts;
  std::istringstream text(read_file(summary));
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
  const pid_t pid = spawn("strace", words, folder);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail("strace did not run " + program.string() + " (is strace installed?)");
  return read_call_summary(summary);
}

/// The bare moves of a staged package, as the benchmark's own program runs
/// them under strace: one rename an entry.
int bare_renames(const fs::path &base) {
  std::istringstream list(read_file(base / "files_to_update" / "files"));
  for (std::string entry; std::getline(list, entry);) {
    if (!entry.empty() && entry.back() == '\r')
      entry.pop_back();
    if (!entry.empty() &&
        ::rename((base / "files_to_update" / entry).c_str(), (base / entry).c_str()) != 0)
      return 1;
  }
  return 0;
}

void bench_calls(const Options &options, std::vector<Row> &rows) {
  settle();
  const std::string files = std::to_string(options.files);
  progress("== system calls of an update of " + files + " files, counted by strace -c");
  fs::path base = options.scratch / "calls-updater";
  stage_large_update(base, options);
  const CallCounts updater =
      counted_calls(programs_folder() / "updater", {}, base, options.scratch / "updater.calls");
  if (read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
    fail("the updater did not complete the update in " + base.string());
  remove_installation(base, 1);
  base = options.scratch / "calls-renames";
  stage_large_update(base, options);
  const CallCounts renames =
      counted_calls(programs_folder() / "updater_bench", {"--bare-renames", base.string()}, base,
                    options.scratch / "renames.calls");
  remove_installation(base, 0);

  const double entries = options.files;
  std::string kinds;
  for (size_t i = 0; i < updater.calls.size() && i < 8; ++i)
    kinds += (kinds.empty() ? "" : ", ") + updater.calls[i].first + " " +
             fixed(static_cast<double>(updater.calls[i].second) / entries, 2);
  progress("   updater, per entry: " + kinds);
  const double per_entry = static_cast<double>(updater.total) / entries;
  const double bare = static_cast<double>(renames.total) / entries;
  rows.push_back({"update of " + files + " files: system calls per entry", fixed(per_entry, 2),
                  "<= " + fixed(MAX_CALLS_PER_ENTRY, 0),
                  verdict(per_entry <= MAX_CALLS_PER_ENTRY)});
  rows.push_back({"update of " + files + " files: system calls per entry, bare renames",
                  fixed(bare, 2), "", ""});
  rows.push_back(
      {"update: system calls / bare renames' calls", fixed(per_entry / bare, 2), "", ""});
}

/// Counts the CreateFileW calls of the x64 Windows build's updater under
/// wine64, from Wine's file trace, in an update of `--wine-files` files.
void bench_wine(const Options &options, std::vector<Row> &rows) {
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
  // Debian keeps the 64-bit loader out of the PATH.
  const fs::path wine = fs::exists("/usr/lib/wine/wine64") ? "/usr/lib/wine/wine64" : "wine64";
  const fs::path server =
      fs::exists("/usr/lib/wine/wineserver") ? "/usr/lib/wine/wineserver" : "wineserver";
  // A session with Wine's own services up, so that the trace holds the
  // updater's calls (and the started manager's few) only.
  ::setenv("WINEDEBUG", "-all", 1);
  for (const auto &[program, arguments] :
       {std::pair<fs::path, std::vector<std::string>>{server, {"-p60"}}, {wine, {"wineboot"}}}) {
    const pid_t pid = spawn(program, arguments, base);
    ::waitpid(pid, nullptr, 0);
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    fail("pipe2 failed");
  ::setenv("WINEDEBUG", "-all,trace+file", 1);
  const auto started = Clock::now();
  const pid_t pid =
      spawn(wine, {(options.windows_build / "updater.exe").string()}, base, pipe_fds[1]);
  ::unsetenv("WINEDEBUG");
  ::close(pipe_fds[1]);
  long create_file = 0;
  std::string pending;
  char buffer[65536];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    pending.append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      // Each call traces a line with its arguments and one with its
      // result: the calls are the former.
      const std::string_view line(pending.data(), end);
      if (line.find(":trace:file:CreateFileW ") != std::string_view::npos &&
          line.find(":trace:file:CreateFileW returning ") == std::string_view::npos)
        ++create_file;
      pending.erase(0, end + 1);
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double took = ms(Clock::now() - started);
  if (read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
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

/// An installation with its manager and a staged package of one file
/// `levels` folders deep ("a/a/.../f", none of them installed yet), with a
/// plain file before it in the list. Returns the deep entry.
std::string stage_deep_update(const fs::path &base, int levels) {
  fs::create_directories(base / "files_to_update");
  install_manager(base);
  std::string entry;
  fs::path folder = base / "files_to_update";
  for (int level = 0; level < levels; ++level) {
    folder /= "a";
    entry += "a/";
    if (::mkdir(folder.c_str(), 0755) != 0)
      fail("cannot create " + folder.string() + ": " + std::strerror(errno));
  }
  entry += "f";
  write_file(folder / "f", "deep");
  write_file(base / "files_to_update" / "x.dll", "new x");
  write_file(base / "files_to_update" / "files", "x.dll\r\n" + entry + "\r\n");
  write_file(base / "files_to_update" / "version", "9.9");
  ::sync();
  return entry;
}

/// The least that the update of `stage_deep_update` takes, in ms: its
/// folders made, its two files moved, the emptied package removed.
double bare_deep_update(const fs::path &base, const std::string &entry, int levels) {
  const fs::path package = base / "files_to_update";
  auto started = Clock::now();
  int error = 0;
  fs::path folder = base;
  for (int level = 0; level < levels && error == 0; ++level) {
    folder /= "a";
    if (::mkdir(folder.c_str(), 0755) != 0)
      error = errno;
  }
  for (const std::string &moved : {entry, std::string("x.dll")})
    if (error == 0 && ::rename((package / moved).c_str(), (base / moved).c_str()) != 0)
      error = errno;
  for (const char *file : {"files", "version"})
    if (error == 0 && ::unlink((package / file).c_str()) != 0)
      error = errno;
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

void bench_deep_entry(const Options &options, std::vector<Row> &rows) {
  settle();
  const int levels = options.deep_levels;
  progress("== one entry " + std::to_string(levels) + " folders deep (" +
           std::to_string(2 * levels + 1) + " characters)");
  std::vector<double> updater_ms, bare_ms;
  int round_number = 0;
  for (int round = 0; round < options.deep_rounds; ++round) {
    fs::path base = options.scratch / ("deep-" + std::to_string(round_number++));
    const std::string entry = stage_deep_update(base, levels);
    Finished finished = run_updater(base);
    std::string log = read_file(base / "updater.log");
    if (log.find(UPDATED_LINE) == std::string::npos || read_file(base / entry) != "deep")
      fail("the updater did not complete the update in " + base.string());
    updater_ms.push_back(finished.wall_ms);
    remove_installation(base, 1);

    base = options.scratch / ("deep-" + std::to_string(round_number++));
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
  rows.push_back({deep + ": updater / bare moves", fixed(updater / bare, 2),
                  "<= " + fixed(MAX_UPDATE_RATIO, 1), verdict(updater / bare <= MAX_UPDATE_RATIO)});
}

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

void bench_downtime(const Options &options, std::vector<Row> &rows) {
  settle();
  progress("== downtime: the manager ends 100..1500 ms after the updater starts");
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> offset_ms(100, 1500);
  std::vector<double> downtimes, offsets;
  for (int run = 0; run < options.downtime_runs; ++run) {
    fs::path base = options.scratch / ("downtime-" + std::to_string(run));
    fs::create_directories(base / "files_to_update");
    install_manager(base);
    write_file(base / "app.dll", "old");
    write_file(base / "files_to_update" / "app.dll", "new");
    write_file(base / "files_to_update" / "files", "app.dll\r\n");
    write_file(base / "files_to_update" / "version", "9.9");
    ::sync();

    const int offset = offset_ms(random);
    pid_t manager = spawn(base / "norvo_manager.exe", {std::to_string(offset)}, base);
    wait_for_notes(base, "started", 1);
    run_updater(base);
    int status = 0;
    ::waitpid(manager, &status, 0);
    std::vector<long long> started = wait_for_notes(base, "started", 2);
    std::vector<long long> exited = wait_for_notes(base, "exited", 2);
    std::string log = read_file(base / "updater.log");
    if (log.find("norvo manager exec still running") == std::string::npos ||
        log.find(UPDATED_LINE) == std::string::npos)
      fail("the updater did not wait for the manager and update in " + base.string() + "\n" + log);
    downtimes.push_back(static_cast<double>(started[1] - exited[0]) / 1e6);
    offsets.push_back(offset);
    // Where the time went, to the millisecond of the log.
    const long long moved = record_time_ns(log, "Moved app.dll file");
    const long long launched = record_time_ns(log, "Norvo manager process was launched");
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

void bench_missing_list(const Options &options, std::vector<Row> &rows) {
  settle();
  progress("== a list of 100,000 entries, none of them in the package");
  std::string list;
  for (int i = 0; i < 100000; ++i)
    list += "pkg/file" + std::to_string(i) + ".dat\r\n";
  std::vector<double> walls;
  for (int run = 0; run < 5; ++run) {
    fs::path base = options.scratch / ("missing" + std::to_string(run));
    fs::create_directories(base / "files_to_update");
    install_manager(base);
    write_file(base / "files_to_update" / "files", list);
    write_file(base / "files_to_update" / "version", "2.0");
    walls.push_back(run_updater(base).wall_ms);
    if (read_file(base / "updater.log").find("is not in the update package") == std::string::npos)
      fail("the update did not fail at its first missing file in " + base.string());
    remove_installation(base, 1);
  }
  progress("   wall times (ms): " + list_of(walls, 2));
  const double wall = median(walls);
  rows.push_back({"100,000 missing entries, median of " + std::to_string(walls.size()),
                  fixed(wall, 2) + " ms", "<= " + fixed(MAX_MISSING_LIST_MS, 0) + " ms",
                  verdict(wall <= MAX_MISSING_LIST_MS)});
}

void bench_idle_run(const Options &options, std::vector<Row> &rows) {
  settle();
  progress("== runs without a package");
  fs::path base = options.scratch / "idle";
  fs::create_directories(base);
  install_manager(base);
  std::vector<double> walls, peaks;
  size_t manager_runs = 0;
  for (int run = 0; run < options.idle_runs; ++run) {
    walls.push_back(run_updater(base).wall_ms);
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

void bench_memory(const Options &options, std::vector<Row> &rows) {
  settle();
  progress("== the peak memory of an update of " + std::to_string(MEMORY_ENTRIES) +
           " files, half of them replacing installed ones");
  const fs::path idle = options.scratch / "memory-idle";
  fs::create_directories(idle);
  install_manager(idle);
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
  if (read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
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

/// Extra processes that live until this ends.
class Sleepers {
public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i)
      pids_.push_back(spawn("sleep", {"300"}, {}));
  }
  Sleepers(const Sleepers &) = delete;
  Sleepers &operator=(const Sleepers &) = delete;
  ~Sleepers() {
    for (pid_t pid : pids_)
      ::kill(pid, SIGKILL);
    for (pid_t pid : pids_)
      ::waitpid(pid, nullptr, 0);
  }

private:
  std::vector<pid_t> pids_;
};

void bench_scan(const Options &options, std::vector<Row> &rows) {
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

void print_table(const std::vector<Row> &rows) {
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
    if (i + 1 >= argc)
      fail("usage: updater_bench [--rounds N] [--downtime-runs N] [--idle-runs N] "
           "[--deep-rounds N] [--extra-processes N] [--scratch DIR] [--files N] [--folders N] "
           "[--windows-build DIR] [--wine-files N] "
           "[--only update|calls|wine|deep|downtime|missing|idle|scan|memory]");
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
    else
      fail("unknown option " + flag);
  }
  fs::path root = options.scratch.empty() ? fs::temp_directory_path() : options.scratch;
  options.scratch = root / ("updater-bench-" + std::to_string(::getpid()));
  return options;
}

} // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::string(argv[1]) == "--bare-renames")
    return bare_renames(argv[2]);
  fs::path scratch;
  try {
    Options options = parse(argc, argv);
    scratch = options.scratch;
    fs::create_directories(scratch);
    // The stand-in started by the updater ends at once.
    ::unsetenv("NORVO_STANDIN_LIFETIME_MS");
    ::unsetenv("NORVO_STANDIN_CHATTER");

    std::vector<Row> rows;
    const std::pair<const char *, void (*)(const Options &, std::vector<Row> &)> sections[] = {
        {"update", bench_large_update}, {"calls", bench_calls},
        {"wine", bench_wine},           {"deep", bench_deep_entry},
        {"downtime", bench_downtime},   {"missing", bench_missing_list},
        {"idle", bench_idle_run},       {"scan", bench_scan},
        {"memory", bench_memory}};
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
