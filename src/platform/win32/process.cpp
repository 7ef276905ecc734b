#include "platform/process.h"

#include "platform/win32/retry.h"
#include "platform/win32/win32_support.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace platform {

namespace {

using win32::to_handle;

std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

bool is_valid(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

Path image_path(HANDLE process) {
  std::wstring buffer(512, L'\0');
  // The limit only stops a runaway loop; real paths stay far below it.
  while (buffer.size() <= 65536) {
    auto size = static_cast<DWORD>(buffer.size());
    if (QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      buffer.resize(size);
      return Path(buffer);
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER)
      break;
    buffer.resize(buffer.size() * 2);
  }
  return Path();
}

// The attribute list for STARTUPINFOEXW, freed with its owner.
class AttributeList {
public:
  AttributeList() {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto *list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (size != 0 && InitializeProcThreadAttributeList(list, 1, 0, &size))
      list_ = list;
  }
  AttributeList(const AttributeList &) = delete;
  AttributeList &operator=(const AttributeList &) = delete;
  ~AttributeList() {
    if (list_ != nullptr)
      DeleteProcThreadAttributeList(list_);
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  /// Empties the list for another start, in its own storage: an attribute
  /// is set once per list.
  void renew() {
    if (list_ == nullptr)
      return;
    DeleteProcThreadAttributeList(list_);
    SIZE_T size = storage_.size();
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size))
      list_ = nullptr;
  }

private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// Windows 7 console handles are not kernel handles: they are tagged in the
// low bits and make CreateProcessW fail when put in a handle list.
bool is_console_pseudo_handle(HANDLE handle) {
  return (from_handle(handle) & 3) == 3 && GetFileType(handle) == FILE_TYPE_CHAR;
}

} // namespace

ProcessId current_process_id() { return GetCurrentProcessId(); }

std::optional<std::string> file_identity(const Path &path) {
  // Attributes only, and every kind of sharing: a running program's image
  // opens so.
  const win32::ScopedHandle file(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION information;
  if (!file || !GetFileInformationByHandle(file.get(), &information))
    return std::nullopt;
  const ULONGLONG index =
      (static_cast<ULONGLONG>(information.nFileIndexHigh) << 32) | information.nFileIndexLow;
  return std::to_string(information.dwVolumeSerialNumber) + ":" + std::to_string(index);
}

std::optional<std::string> executable_identity(ProcessId pid) {
  if (pid < 0 || pid > std::numeric_limits<DWORD>::max())
    return std::nullopt;
  const win32::ScopedHandle process(
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  const Path image = process ? image_path(process.get()) : Path();
  return image.empty() ? std::nullopt : file_identity(image);
}

std::vector<ProcessInfo> list_processes() {
  std::vector<ProcessInfo> processes;
  const win32::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot)
    return processes;

  PROCESSENTRY32W entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    ProcessInfo info;
    info.pid = entry.th32ProcessID;
    const win32::ScopedHandle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (process)
      info.executable = image_path(process.get());
    processes.push_back(std::move(info));
  }
  return processes;
}

std::optional<WatchedProcess> WatchedProcess::attach(ProcessId pid) {
  if (pid < 0 || pid > std::numeric_limits<DWORD>::max())
    return std::nullopt;
  const HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    if (GetLastError() == ERROR_INVALID_PARAMETER)
      return std::nullopt; // no such process
    // Not allowed to wait on it: watch it by its id in the process list.
    return WatchedProcess(pid, -1);
  }
  // A process that has already ended stays attached; wait_for_exit says so.
  return WatchedProcess(pid, from_handle(process));
}

Path WatchedProcess::executable() const {
  if (!handle_.valid()) {
    for (const ProcessInfo &process : list_processes())
      if (process.pid == pid_)
        return process.executable;
    return Path();
  }
  return image_path(to_handle(handle_.get()));
}

bool WatchedProcess::wait_for_exit(std::chrono::milliseconds timeout) const {
  if (!handle_.valid()) {
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
    for (;;) {
      const std::vector<ProcessInfo> processes = list_processes();
      if (std::none_of(processes.begin(), processes.end(),
                       [this](const ProcessInfo &process) { return process.pid == pid_; }))
        return true;
      if (GetTickCount64() >= deadline)
        return false;
      Sleep(50);
    }
  }
  // INFINITE is all ones; stay just below it so a huge timeout still ends.
  constexpr auto longest = std::chrono::milliseconds(INFINITE - 1);
  const auto clamped = timeout < std::chrono::milliseconds::zero()
                           ? std::chrono::milliseconds::zero()
                       : timeout > longest ? longest
                                           : timeout;
  return WaitForSingleObject(to_handle(handle_.get()), static_cast<DWORD>(clamped.count())) ==
         WAIT_OBJECT_0;
}

struct PreparedLaunch::Prepared {
  std::wstring program;
  // CreateProcessW may write to the command line, so it needs its own copy.
  std::wstring command_line;
  AttributeList attributes;
  /// The program started last, until its end is known.
  win32::ScopedHandle started;
};

PreparedLaunch::PreparedLaunch(const Path &program) : prepared_(std::make_unique<Prepared>()) {
  prepared_->program = program.native();
  prepared_->command_line = L"\"" + program.native() + L"\"";
}

PreparedLaunch::~PreparedLaunch() = default;

int PreparedLaunch::start(HoldWaits &waits) noexcept {
  Prepared &prepared = *prepared_;
  const auto failed = [this](const char *call) {
    failed_call_ = call;
    return static_cast<int>(GetLastError());
  };
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof(inheritable);
  inheritable.bInheritHandle = TRUE;
  const win32::ScopedHandle null_device(
      CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_device)
    return failed("CreateFileW");

  HANDLE inherited[2] = {null_device.get(), nullptr};
  std::size_t inherited_count = 1;
  win32::ScopedHandle input_copy;
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (is_valid(input)) {
    HANDLE duplicate = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), input, GetCurrentProcess(), &duplicate, 0, TRUE,
                        DUPLICATE_SAME_ACCESS)) {
      input_copy.reset(duplicate);
      input = duplicate;
      if (!is_console_pseudo_handle(duplicate))
        inherited[inherited_count++] = duplicate;
    } else {
      input = null_device.get(); // the manager starts all the same
    }
  }

  prepared.attributes.renew();
  if (prepared.attributes.get() == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return failed("InitializeProcThreadAttributeList");
  }
  if (!UpdateProcThreadAttribute(prepared.attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                 inherited, inherited_count * sizeof(HANDLE), nullptr, nullptr))
    return failed("UpdateProcThreadAttribute");

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input;
  startup.StartupInfo.hStdOutput = null_device.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = prepared.attributes.get();

  PROCESS_INFORMATION created{};
  // A program whose library is missing has the loader ask the desktop's
  // user about it in a dialog, and waits on it, unless its error mode says
  // to fail at once: a mode that the new process takes from this one. It
  // keeps that mode (critical errors fail rather than ask) until it sets
  // its own.
  const UINT error_mode = SetErrorMode(SEM_FAILCRITICALERRORS);
  SetErrorMode(error_mode | SEM_FAILCRITICALERRORS);
  // Out of the updater's job and console group, so that the end of whatever
  // started the updater does not take the manager with it. A job that allows
  // no breakaway refuses that; the manager then starts inside it.
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_NEW_PROCESS_GROUP;
  // A scanner that opens a new executable as it lands, or any program that
  // has it open for writing, refuses the start for a moment: it is tried
  // again, as a refused move is.
  const DWORD code = win32::retry(
      waits,
      [&] {
        if (CreateProcessW(prepared.program.c_str(), prepared.command_line.data(), nullptr, nullptr,
                           TRUE, flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr,
                           &startup.StartupInfo, &created))
          return true;
        if (GetLastError() != ERROR_ACCESS_DENIED)
          return false;
        return CreateProcessW(prepared.program.c_str(), prepared.command_line.data(), nullptr,
                              nullptr, TRUE, flags, nullptr, nullptr, &startup.StartupInfo,
                              &created) != FALSE;
      },
      win32::is_transient);
  SetErrorMode(error_mode);
  if (code != 0) {
    SetLastError(code);
    return failed("CreateProcessW");
  }
  // The manager is not waited for; its process is kept only to see how its
  // start went.
  CloseHandle(created.hThread);
  prepared.started.reset(created.hProcess);
  return 0;
}

namespace {

/// Whether `status` is one that a program which cannot run ends with: its
/// loader's refusals and the unhandled faults. Never Ctrl+C's
/// (STATUS_CONTROL_C_EXIT) nor any status of the program's own choosing.
bool broken_status(DWORD status) {
  switch (status) {
  // The loader: a library missing, an entry point or an ordinal not found
  // in one, an image of another kind, a library whose start failed.
  case 0xC0000135: // STATUS_DLL_NOT_FOUND
  case 0xC0000139: // STATUS_ENTRYPOINT_NOT_FOUND
  case 0xC0000138: // STATUS_ORDINAL_NOT_FOUND
  case 0xC000007B: // STATUS_INVALID_IMAGE_FORMAT
  case 0xC0000142: // STATUS_DLL_INIT_FAILED
  case 0xC0000143: // STATUS_MISSING_SYSTEMFILE
  // Faults that nothing handled.
  case 0xC0000005: // STATUS_ACCESS_VIOLATION
  case 0xC0000006: // STATUS_IN_PAGE_ERROR
  case 0xC000001D: // STATUS_ILLEGAL_INSTRUCTION
  case 0xC0000025: // STATUS_NONCONTINUABLE_EXCEPTION
  case 0xC000008C: // STATUS_ARRAY_BOUNDS_EXCEEDED
  case 0xC000008D: // STATUS_FLOAT_DENORMAL_OPERAND
  case 0xC000008E: // STATUS_FLOAT_DIVIDE_BY_ZERO
  case 0xC000008F: // STATUS_FLOAT_INEXACT_RESULT
  case 0xC0000090: // STATUS_FLOAT_INVALID_OPERATION
  case 0xC0000091: // STATUS_FLOAT_OVERFLOW
  case 0xC0000092: // STATUS_FLOAT_STACK_CHECK
  case 0xC0000093: // STATUS_FLOAT_UNDERFLOW
  case 0xC0000094: // STATUS_INTEGER_DIVIDE_BY_ZERO
  case 0xC0000095: // STATUS_INTEGER_OVERFLOW
  case 0xC0000096: // STATUS_PRIVILEGED_INSTRUCTION
  case 0xC00000FD: // STATUS_STACK_OVERFLOW
  case 0xC0000374: // STATUS_HEAP_CORRUPTION
  case 0xC0000409: // STATUS_STACK_BUFFER_OVERRUN, also a fail-fast
  case 0xC0000417: // STATUS_INVALID_CRUNTIME_PARAMETER
  case 0x80000003: // STATUS_BREAKPOINT
    return true;
  default:
    return false;
  }
}

} // namespace

std::optional<ProgramEnd> PreparedLaunch::wait_for_end(std::chrono::milliseconds within) noexcept {
  Prepared &prepared = *prepared_;
  if (!prepared.started)
    return std::nullopt;
  const auto wait = std::min<std::chrono::milliseconds::rep>(
      std::max<std::chrono::milliseconds::rep>(within.count(), 0), INFINITE - 1);
  if (WaitForSingleObject(prepared.started.get(), static_cast<DWORD>(wait)) != WAIT_OBJECT_0)
    return std::nullopt;
  DWORD status = 0;
  const bool known = GetExitCodeProcess(prepared.started.get(), &status) != FALSE;
  prepared.started.reset();
  if (!known)
    return std::nullopt;
  ProgramEnd end;
  end.broken = broken_status(status);
  std::snprintf(end.status, sizeof(end.status), status > 0xFFFF ? "status 0x%08lX" : "status %lu",
                static_cast<unsigned long>(status));
  return end;
}

SystemError PreparedLaunch::failure(int code) const {
  return win32::refused(static_cast<DWORD>(code), failed_call_, Path(prepared_->program));
}

} // namespace platform
