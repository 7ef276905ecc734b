#include "bench.h"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace bench {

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

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string list_of(const std::vector<double> &values, int decimals) {
  std::string text;
  for (double value : values)
    text += (text.empty() ? "" : " ") + fixed(value, decimals);
  return text;
}

std::string verdict(bool pass) { return pass ? "PASS" : "MISS"; }

void progress(const std::string &text) { std::fprintf(stderr, "%s\n", text.c_str()); }

void settle() {
  ::sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

fs::path on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0)
      return fs::path(folder) / name;
  fail(name + " is not on the PATH (is it installed?)");
}

namespace {

fs::path wine_server() {
  return fs::exists("/usr/lib/wine/wineserver") ? fs::path("/usr/lib/wine/wineserver")
                                                : on_path("wineserver");
}

} // namespace

fs::path start_wine_session(const fs::path &folder, const fs::path &server_trace) {
  // Debian keeps the 64-bit loader out of the PATH.
  fs::path wine =
      fs::exists("/usr/lib/wine/wine64") ? fs::path("/usr/lib/wine/wine64") : on_path("wine64");
  const fs::path server = wine_server();
  // A session with Wine's own services up, so that what is measured is the
  // program's own work (and the started manager's). A traced session needs
  // a server of its own, started with its trace on.
  ::setenv("WINEDEBUG", "-all", 1);
  if (!server_trace.empty())
    stop_wine_session();
  const std::vector<std::string> server_arguments = server_trace.empty()
                                                        ? std::vector<std::string>{"-p60"}
                                                        : std::vector<std::string>{"-p60", "-d1"};
  {
    test::Child started(server, server_arguments, folder,
                        server_trace.empty() ? fs::path("/dev/null") : server_trace);
    started.wait();
  }
  test::Child booted(wine, {"wineboot"}, folder, "/dev/null");
  booted.wait();
  return wine;
}

void stop_wine_session() {
  test::Child stopped(wine_server(), {"-k"}, fs::current_path(), "/dev/null");
  stopped.wait();
  test::Child gone(wine_server(), {"-w"}, fs::current_path(), "/dev/null");
  gone.wait();
}

std::vector<std::string> server_requests_of(const fs::path &trace, long pid) {
  // A request's line is "<thread>: <request>( <arguments> )", its reply's
  // "<thread>: <request>() = ..."; a thread tells its process's Unix id in
  // its first request.
  const std::string process_tag = "unix_pid=" + std::to_string(pid) + ",";
  std::set<std::string> threads;
  std::vector<std::string> requests;
  std::ifstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    const std::size_t open = line.find('(');
    if (colon == std::string::npos || open == std::string::npos || colon > open ||
        line.compare(open, 2, "( ") != 0)
      continue; // a reply, or not a request
    std::string thread = line.substr(0, colon);
    std::string request = line.substr(colon + 2, open - colon - 2);
    if ((request == "init_first_thread" || request == "init_thread") &&
        line.find(process_tag) != std::string::npos)
      threads.insert(std::move(thread));
    else if (threads.count(thread) == 0)
      continue;
    requests.push_back(std::move(request));
  }
  return requests;
}

bool is_open_request(std::string_view name) {
  return name == "create_file" || name == "open_file_object";
}

long only_child() {
  const std::string self = std::to_string(::getpid());
  std::istringstream children(test::read_file("/proc/" + self + "/task/" + self + "/children"));
  long pid = 0;
  if (!(children >> pid))
    fail("the updater's process is not found");
  return pid;
}

FifoReader::FifoReader(const fs::path &path) : path_(path) {
  // Opened before the writer, without waiting for it; the writer's open then
  // finds a reader and does not wait either.
  if (!test::make_fifo(path) || (fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
    fail("cannot make the FIFO " + path.string() + ": " + std::strerror(errno));
}

FifoReader::~FifoReader() {
  if (fd_ >= 0)
    ::close(fd_);
  std::error_code ignored;
  fs::remove(path_, ignored);
}

bool FifoReader::read_more(std::string &pending) {
  // The writer has opened it by now: each read waits for more, or the end.
  ::fcntl(fd_, F_SETFL, O_RDONLY);
  char buffer[65536];
  const ssize_t got = ::read(fd_, buffer, sizeof buffer);
  if (got <= 0)
    return false;
  pending.append(buffer, static_cast<size_t>(got));
  return true;
}

double timed_updater_run(const fs::path &folder, ErrorStream error_stream) {
  int status = -1;
  double took = 0;
  if (error_stream == ErrorStream::read_pipe) {
    FifoReader pipe(folder.parent_path() / (folder.filename().string() + ".stderr"));
    const auto started = Clock::now();
    test::Child updater(test::updater_program(), {}, folder, pipe.path());
    pipe.read_lines([](std::string_view) {});
    status = updater.wait();
    took = ms(Clock::now() - started);
  } else {
    const auto started = Clock::now();
    test::Child updater(test::updater_program(), {}, folder, "/dev/null");
    status = updater.wait();
    took = ms(Clock::now() - started);
  }
  if (status != 0)
    fail("the updater did not end with status 0 in " + folder.string());
  return took;
}

std::vector<long long> wait_for_notes(const fs::path &base, const std::string &word,
                                      std::size_t count) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto times = test::manager_notes(base, word);
    if (times.size() >= count)
      return times;
    if (Clock::now() > deadline)
      fail("the stand-in manager in " + base.string() + " did not note \"" + word + "\" " +
           std::to_string(count) + " times");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

const char *name_of(ListOrder order) {
  return order == ListOrder::grouped ? "grouped" : "interleaved";
}

std::vector<std::string> stage_large_update(const fs::path &base, const Options &options,
                                            ListOrder order) {
  fs::create_directories(base / "files_to_update");
  test::install_manager(base);
  for (int folder = 0; folder < options.folders; ++folder) {
    const std::string name = "dir" + std::to_string(folder);
    fs::create_directory(base / name);
    fs::create_directory(base / "files_to_update" / name);
  }
  // The same files in either order: file i lies in folder i % folders.
  std::vector<int> numbers;
  numbers.reserve(static_cast<size_t>(options.files));
  for (int folder = 0; folder < options.folders; ++folder)
    for (int number = folder; number < options.files; number += options.folders)
      numbers.push_back(number);
  if (order == ListOrder::interleaved)
    std::sort(numbers.begin(), numbers.end());
  std::vector<std::string> entries;
  entries.reserve(numbers.size());
  std::string list;
  for (const int number : numbers) {
    std::string entry = "dir" + std::to_string(number % options.folders) + "/file" +
                        std::to_string(number) + ".dll";
    test::write_file(base / "files_to_update" / entry, "new " + std::to_string(number));
    if (number % 2 == 0)
      test::write_file(base / entry, "old " + std::to_string(number));
    list += entry + "\r\n";
    entries.push_back(std::move(entry));
  }
  test::write_file(base / "files_to_update" / "files", list);
  test::write_file(base / "files_to_update" / "version", "9.9");
  test::write_file(base / ".need_reboot", "");
  // A package is staged long before the update: its writes are on disk.
  ::sync();
  return entries;
}

void remove_installation(const fs::path &base, size_t manager_runs) {
  if (fs::exists(base / "norvo_manager.exe") && manager_runs > 0)
    wait_for_notes(base, "exited", manager_runs);
  fs::remove_all(base);
}

namespace {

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
  std::istringstream text(test::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(text, line);)
    if (line.rfind("VmHWM:", 0) == 0)
      return std::atol(line.c_str() + 6);
  return -1;
}

} // namespace

// A child's ru_maxrss will not do: a child started with vfork, as
// posix_spawn starts it, counts the parent's own peak as its own, and one
// started with fork counts the pages it shares with the parent. So the
// updater is traced, and stopped at its exit to read its peak.
long updater_peak_memory_kib(const fs::path &folder) {
  const std::string program = test::updater_program().string(), place = folder.string();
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

bool bare_move(const fs::path &from, const fs::path &to) {
  // The original goes for good, as the updater's kept originals do at the
  // end: an unlink of its own, not a rename over it.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT)
    return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

int bare_renames(const fs::path &base) {
  std::istringstream list(test::read_file(base / "files_to_update" / "files"));
  for (std::string entry; std::getline(list, entry);) {
    if (!entry.empty() && entry.back() == '\r')
      entry.pop_back();
    if (!entry.empty() && !bare_move(base / "files_to_update" / entry, base / entry))
      return 1;
  }
  return 0;
}

} // namespace bench
