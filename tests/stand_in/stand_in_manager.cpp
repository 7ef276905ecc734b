// A stand-in for the manager in the tests. It notes each start in
// "manager_starts.log" beside its executable ("started <ns>", and "exited
// <ns>" at its end, in nanoseconds of the system clock since the epoch, so
// that the benchmark can tell how long no manager ran), then lives for a
// while:
//   stand_in_manager [lifetime-ms]     (-1: until killed)
// Started without arguments (as the updater starts it), it reads the
// lifetime from NORVO_STANDIN_LIFETIME_MS, 0 when unset. With
// NORVO_STANDIN_CHATTER=1 it writes to its output and error streams all its
// life, and notes a failed write. At its start it also notes the folder it
// runs in ("folder <path>") and whether its output goes to a plain file
// ("output file") or elsewhere ("output other": the null device, a pipe),
// and likewise for its error output ("errors file" or "errors other"). On
// POSIX it notes too whether it leads a session of its own ("session own")
// or runs in its starter's ("session shared"), and whether a write to a
// closed pipe ends it as by default ("broken pipe default") or the signal is
// ignored, as the updater ignores it ("broken pipe ignored").
//
// A build of it whose file ends in "crash at start" crashes before it notes
// anything (an access violation), and one that ends in "ended at start" ends
// at once as a request to end ends it (SIGTERM; on Windows Ctrl+C's
// status): a new manager that the tests make by appending that text. One
// that ends in "crash after staging" crashes once it has started the
// updater (see below).
//
// Where a file "start_updater" stands beside it, it does what a manager does
// to be updated, once, before its lifetime: it removes the file, moves the
// folder "next_package" beside it to "files_to_update", and starts the
// program that the file named (its lines: the program, then its arguments)
// in the folder it runs in, without waiting for it; it notes "package
// staged" and "updater started", or their failures.

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
extern char **environ;
#endif

namespace {

void note(const std::filesystem::path &log, const std::string &line) {
  std::ofstream(log, std::ios::app | std::ios::binary) << line << "\n";
}

std::string now_ns() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

bool stream_is_a_file(int stream) {
#ifdef _WIN32
  return GetFileType(GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE)) ==
         FILE_TYPE_DISK;
#else
  struct stat st;
  return fstat(stream, &st) == 0 && S_ISREG(st.st_mode);
#endif
}

/// Whether the file of this program ends with `tail`.
bool file_ends_with(const std::filesystem::path &program, const std::string &tail) {
  std::ifstream file(program, std::ios::binary | std::ios::ate);
  const auto size = static_cast<long long>(file.tellg());
  if (!file || size < static_cast<long long>(tail.size()))
    return false;
  std::string end(tail.size(), '\0');
  file.seekg(size - static_cast<long long>(tail.size()));
  file.read(end.data(), static_cast<std::streamsize>(end.size()));
  return file && end == tail;
}

/// Starts `command` (the program, then its arguments) in the current folder
/// and does not wait for it.
bool start_program(const std::vector<std::string> &command) {
#ifdef _WIN32
  std::wstring line;
  for (const std::string &word : command)
    line += L"\"" + std::filesystem::u8path(word).wstring() + L"\" ";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &started))
    return false;
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
#else
  std::vector<char *> arguments;
  arguments.reserve(command.size() + 1);
  for (const std::string &word : command)
    arguments.push_back(const_cast<char *>(word.c_str()));
  arguments.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, arguments[0], nullptr, nullptr, arguments.data(), environ) == 0;
#endif
}

/// Stages the package waiting in `folder`, if any, and starts the updater
/// that "start_updater" names, as a manager does to be updated.
bool start_update(const std::filesystem::path &folder, const std::filesystem::path &log) {
  const std::filesystem::path order = folder / "start_updater";
  std::vector<std::string> command;
  {
    std::ifstream lines(order, std::ios::binary);
    for (std::string line; std::getline(lines, line);)
      command.push_back(line);
  }
  if (command.empty())
    return false;
  std::error_code error;
  std::filesystem::remove(order, error);
  std::filesystem::rename(folder / "next_package", folder / "files_to_update", error);
  note(log, error ? "package not staged" : "package staged");
  const bool started = start_program(command);
  note(log, started ? "updater started" : "updater not started");
  return started;
}

/// Ends this program as a fault ends it.
[[noreturn]] void crash() {
#ifdef _WIN32
  // No crash dialog or debugger for it to wait on.
  SetErrorMode(SEM_NOGPFAULTERRORBOX);
#else
  // As the system ends a program that a fault ends, whatever handler a
  // sanitizer has put in place.
  std::signal(SIGSEGV, SIG_DFL);
#endif
  volatile int *volatile nowhere = nullptr;
  *nowhere = 1;
  std::abort();
}

} // namespace

int main(int argc, char **argv) {
  const std::filesystem::path program = std::filesystem::absolute(argv[0]);
#ifdef _WIN32
  // Started without its extension in its command line, it is still its file.
  const std::filesystem::path file =
      program.has_extension() ? program : std::filesystem::path(program).concat(".exe");
#else
  const std::filesystem::path &file = program;
#endif
  if (file_ends_with(file, "crash at start"))
    crash();
  if (file_ends_with(file, "ended at start")) {
#ifdef _WIN32
    return static_cast<int>(0xC000013A); // STATUS_CONTROL_C_EXIT
#else
    std::raise(SIGTERM);
#endif
  }
  const std::filesystem::path log = program.parent_path() / "manager_starts.log";
  long long lifetime_ms = 0;
  if (argc > 1)
    lifetime_ms = std::atoll(argv[1]);
  else if (const char *value = std::getenv("NORVO_STANDIN_LIFETIME_MS"))
    lifetime_ms = std::atoll(value);
  const char *chatter = std::getenv("NORVO_STANDIN_CHATTER");
  const bool chatty = chatter && std::string(chatter) == "1";

  note(log, "started " + now_ns());
  note(log, "folder " + std::filesystem::current_path().string());
  note(log, stream_is_a_file(1) ? "output file" : "output other");
  note(log, stream_is_a_file(2) ? "errors file" : "errors other");
#ifndef _WIN32
  note(log, getsid(0) == getpid() ? "session own" : "session shared");
  struct sigaction broken_pipe {};
  sigaction(SIGPIPE, nullptr, &broken_pipe);
  note(log, broken_pipe.sa_handler == SIG_IGN ? "broken pipe ignored" : "broken pipe default");
#endif
  if (start_update(log.parent_path(), log) && file_ends_with(file, "crash after staging"))
    crash();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime_ms);
  while (lifetime_ms < 0 || std::chrono::steady_clock::now() < end) {
    if (chatty) {
      bool written = std::fputs("manager output\n", stdout) >= 0 && std::fflush(stdout) == 0;
      written = std::fputs("manager error output\n", stderr) >= 0 && written;
      if (!written)
        note(log, "write failed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(chatty ? 20 : 50));
  }
  note(log, "exited " + now_ns());
  return 0;
}
