#include "support/test_platform.h"

#include "platform/process.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace test {
namespace {

std::wstring quoted(const std::wstring &word) { return L"\"" + word + L"\""; }

} // namespace

Path programs_folder() {
  std::wstring buffer(512, L'\0');
  for (;;) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length < buffer.size()) {
      buffer.resize(length);
      return Path(buffer).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
}

Path updater_program() { return programs_folder() / "updater.exe"; }
Path stand_in_program() { return programs_folder() / "stand_in_manager.exe"; }
Path library_manager_program() { return programs_folder() / "library_manager.exe"; }
bool on_windows() { return true; }
unsigned long system_last_error() { return ::GetLastError(); }
void set_system_last_error(unsigned long code) { ::SetLastError(code); }
bool make_fifo(const Path &) { return false; }

FileOnlyLock::FileOnlyLock(const Path &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  handle_.reset(reinterpret_cast<std::intptr_t>(file));
  OVERLAPPED at{};
  active_ = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

FileOnlyLock::~FileOnlyLock() = default;

StrictCreationMask::StrictCreationMask() = default;
StrictCreationMask::~StrictCreationMask() = default;
// One declaration serves both systems; only this one keeps the path as it is.
SmallVolume::SmallVolume(const Path &folder) : folder_(folder) {} // NOLINT(modernize-pass-by-value)
SmallVolume::~SmallVolume() = default;

std::optional<std::uint64_t> file_number(const Path &) { return std::nullopt; }

HangupIgnored::HangupIgnored() = default;
HangupIgnored::~HangupIgnored() = default;

bool make_null_device(const Path &) { return false; }

// Not made here: the tests that hold one are POSIX ones.
InheritedPipe::InheritedPipe() = default;
InheritedPipe::~InheritedPipe() = default;
void InheritedPipe::close_writer() {}
void InheritedPipe::close_reader() {}
Path InheritedPipe::writer_path() const { return {}; }
bool InheritedPipe::writers_gone() const { return true; }

Child::Child(const Path &program, const std::vector<std::string> &arguments, const Path &folder,
             const Path &output) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  // Without an output, it goes to the null device and standard error is left out.
  // A pipe (`UnreadPipe`) is written to; a file is appended to.
  const bool pipe = output.native().rfind(LR"(\\.\pipe\)", 0) == 0;
  HANDLE out =
      CreateFileW(output.empty() ? L"NUL" : output.c_str(), pipe ? GENERIC_WRITE : FILE_APPEND_DATA,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                  pipe ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                          OPEN_EXISTING, 0, nullptr);
  std::wstring command = quoted(program.wstring());
  for (const std::string &argument : arguments)
    command += L" " + quoted(platform::path_from_native(argument).wstring());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = output.empty() ? nullptr : out;
  PROCESS_INFORMATION process{};
  // A process group of its own, which a Ctrl+Break can be sent to.
  if (CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                     CREATE_NEW_PROCESS_GROUP, nullptr, folder.c_str(), &startup, &process)) {
    CloseHandle(process.hThread);
    handle_ = reinterpret_cast<std::intptr_t>(process.hProcess);
  }
  if (out != INVALID_HANDLE_VALUE)
    CloseHandle(out);
  if (in != INVALID_HANDLE_VALUE)
    CloseHandle(in);
}

Child::~Child() {
  if (handle_ == -1)
    return;
  if (running())
    kill();
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

int Child::wait(std::chrono::milliseconds timeout) {
  if (handle_ == -1)
    return -1;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), static_cast<DWORD>(timeout.count())) !=
      WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code);
  return static_cast<int>(code);
}

int Child::wait() {
  if (handle_ == -1 ||
      WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE) != WAIT_OBJECT_0)
    return -1;
  DWORD code = 0;
  GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code);
  return static_cast<int>(code);
}

bool Child::running() {
  return handle_ != -1 && WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT;
}

void Child::kill() {
  if (!running())
    return;
  TerminateProcess(reinterpret_cast<HANDLE>(handle_), 137);
  WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), INFINITE);
}

std::vector<std::string> stop_requests() {
  // A console event reaches only the programs of the sender's console; a
  // test run without one (as under Wine, headless) has none to send.
  DWORD attached[1];
  if (GetConsoleProcessList(attached, 1) == 0)
    return {};
  return {"Ctrl+Break"};
}

bool Child::ask_to_stop(const std::string &) {
  return running() && GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT,
                                               GetProcessId(reinterpret_cast<HANDLE>(handle_)));
}

UnreadPipe::UnreadPipe(const Path &) {
  static int made = 0;
  path_ = Path(LR"(\\.\pipe\updater-test-)" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(++made));
  const HANDLE pipe = CreateNamedPipeW(path_.c_str(), PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  if (pipe != INVALID_HANDLE_VALUE)
    reader_.reset(reinterpret_cast<std::intptr_t>(pipe));
}

std::string UnreadPipe::take(std::size_t most) {
  const auto pipe = reinterpret_cast<HANDLE>(reader_.get());
  DWORD waiting = 0;
  if (!reader_ || !PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0)
    return {};
  std::string bytes(std::min<std::size_t>(most, waiting), '\0');
  DWORD taken = 0;
  if (!ReadFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &taken, nullptr))
    taken = 0;
  bytes.resize(taken);
  return bytes;
}

UnreadPipe::~UnreadPipe() = default;

int run_updater(const Path &folder, const Path &output) {
  Child updater(updater_program(), {}, folder, output);
  return updater.wait(scaled(std::chrono::seconds(60)));
}

ReplaceBlocker::ReplaceBlocker(const Path &path) : path_(path) {
  // Held open without FILE_SHARE_DELETE, the file can be neither renamed nor
  // replaced, as when a scanner holds it.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  handle_.reset(reinterpret_cast<std::intptr_t>(file));
  active_ = true;
}

ReplaceBlocker::~ReplaceBlocker() = default;

void ReplaceBlocker::release() { handle_.reset(); }

HeldOpen::HeldOpen(const Path &path, Sharing sharing) {
  // A folder opens only with backup semantics; a file takes them too.
  const DWORD share = sharing == Sharing::none ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (held != INVALID_HANDLE_VALUE)
    handle_.reset(reinterpret_cast<std::intptr_t>(held));
}

HeldOpen::~HeldOpen() = default;

void HeldOpen::release() { handle_.reset(); }

// A full volume takes a drive of its own on Windows; the tests go without.
// NOLINTNEXTLINE(modernize-pass-by-value): declared for every system, as POSIX takes it
FullVolume::FullVolume(const Path &folder) : folder_(folder) {}
FullVolume::~FullVolume() = default;

Command unprivileged_updater() { return {updater_program(), {}}; }

UnopenableFile::UnopenableFile(const Path &path) : path_(path) {
  // Held open without sharing, as another user's program might hold it: no
  // other open succeeds meanwhile.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  handle_.reset(reinterpret_cast<std::intptr_t>(file));
  active_ = true;
}

UnopenableFile::~UnopenableFile() = default;

WriteProtectedFile::WriteProtectedFile(const Path &path) : path_(path) {
  active_ = SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY) != FALSE;
}

WriteProtectedFile::~WriteProtectedFile() {
  SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// A read-only volume takes a drive of its own on Windows; the tests go without.
// NOLINTNEXTLINE(modernize-pass-by-value): declared for every system, as POSIX takes it
ReadOnlyFolder::ReadOnlyFolder(const Path &folder) : folder_(folder) {}
ReadOnlyFolder::~ReadOnlyFolder() = default;

// A folder of another volume appears on Windows only behind a mount point,
// which is a reparse point as a junction is.
// NOLINTNEXTLINE(modernize-pass-by-value): declared for every system, as POSIX takes it
BindMount::BindMount(const Path &, const Path &target) : target_(target) {}
BindMount::~BindMount() = default;

bool make_folder_link(const Path &link, const Path &target) {
  if (!CreateDirectoryW(link.c_str(), nullptr))
    return false;
  HANDLE folder = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE)
    return false;
  // A mount point's reparse data, as the headers for drivers lay it out: the
  // target in the system's own form, and an empty name to print.
  const std::wstring substitute = L"\\\?\?\\" + Path(target).make_preferred().native();
  const auto bytes = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  struct {
    DWORD tag;
    WORD data_length, reserved;
    WORD substitute_offset, substitute_length, print_offset, print_length;
    WCHAR names[MAX_PATH * 2 + 2];
  } data{};
  if (substitute.size() > MAX_PATH * 2)
    return false;
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substitute_length = bytes;
  data.print_offset = static_cast<WORD>(bytes + sizeof(WCHAR));
  std::copy(substitute.begin(), substitute.end(), data.names);
  data.data_length = static_cast<WORD>(4 * sizeof(WORD) + bytes + 2 * sizeof(WCHAR));
  DWORD returned = 0;
  const bool made =
      DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, &data,
                      static_cast<DWORD>(offsetof(decltype(data), substitute_offset)) +
                          data.data_length,
                      nullptr, 0, &returned, nullptr) != FALSE;
  CloseHandle(folder);
  if (!made)
    RemoveDirectoryW(link.c_str());
  return made;
}

bool write_verbatim(const Path &path, const std::string &contents) {
  // The verbatim form takes every separator as it is written.
  const std::wstring verbatim = L"\\\\?\\" + Path(path).make_preferred().native();
  HANDLE file = CreateFileW(verbatim.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  const bool done =
      WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
      written == contents.size();
  return CloseHandle(file) && done;
}

void kill_processes_in(const Path &folder) {
  const auto prefix = platform::lower_case(folder / "");
  for (const platform::ProcessInfo &process : platform::list_processes()) {
    if (platform::lower_case(process.executable).rfind(prefix, 0) != 0)
      continue;
    HANDLE handle =
        OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(process.pid));
    if (!handle)
      continue;
    TerminateProcess(handle, 137);
    WaitForSingleObject(handle, 5000);
    CloseHandle(handle);
  }
}

void set_environment(const std::string &name, const std::string &value) {
  SetEnvironmentVariableW(platform::path_from_native(name).c_str(),
                          platform::path_from_native(value).c_str());
}

} // namespace test
