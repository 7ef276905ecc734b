// Windows only: what a console shows of the log. A console gets the log's
// characters, not its ANSI bytes (which it would read in another code page),
// while the file keeps the bytes.

#include "support/records.h"
#include "support/scratch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using CreatePseudoConsoleCall = HRESULT(WINAPI *)(COORD, HANDLE, HANDLE, DWORD, void **);
using ClosePseudoConsoleCall = void(WINAPI *)(void *);

/// What the console shows while `program` runs in `folder`: its screen as
/// the pseudo console sends it, in UTF-8 with terminal sequences between.
/// Empty when this system has no pseudo console.
std::string run_in_pseudo_console(const test::Path &program, const test::Path &folder) {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto create = reinterpret_cast<CreatePseudoConsoleCall>(
      reinterpret_cast<void *>(GetProcAddress(kernel, "CreatePseudoConsole")));
  const auto close = reinterpret_cast<ClosePseudoConsoleCall>(
      reinterpret_cast<void *>(GetProcAddress(kernel, "ClosePseudoConsole")));
  if (create == nullptr || close == nullptr)
    return {};
  HANDLE input_read = nullptr, input_write = nullptr, output_read = nullptr, output_write = nullptr;
  // Room for all that the run shows: nothing reads it until the run ends.
  if (!CreatePipe(&input_read, &input_write, nullptr, 0) ||
      !CreatePipe(&output_read, &output_write, nullptr, 1 << 20))
    return {};
  void *console = nullptr;
  // Wide enough that no record wraps.
  if (FAILED(create(COORD{1000, 100}, input_read, output_write, 0, &console)))
    return {};

  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> list(size);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list.data());
  InitializeProcThreadAttributeList(attributes, 1, 0, &size);
  const DWORD_PTR pseudo_console_attribute = ProcThreadAttributeValue(22, FALSE, TRUE, FALSE);
  UpdateProcThreadAttribute(attributes, 0, pseudo_console_attribute, console, sizeof console,
                            nullptr, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES; // the program opens the console itself
  startup.lpAttributeList = attributes;
  std::wstring command_line = L"\"" + program.native() + L"\"";
  PROCESS_INFORMATION process{};
  if (CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                     EXTENDED_STARTUPINFO_PRESENT, nullptr, folder.c_str(), &startup.StartupInfo,
                     &process)) {
    WaitForSingleObject(process.hProcess, 60000);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  DeleteProcThreadAttributeList(attributes);
  close(console);
  CloseHandle(input_read);
  CloseHandle(output_write);
  CloseHandle(input_write);
  std::string shown;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(output_read, buffer, sizeof buffer, &got, nullptr) && got > 0)
    shown.append(buffer, got);
  CloseHandle(output_read);
  return shown;
}

TEST(Console, ShowsTheLogsCharacters) {
  if (GetACP() != 1252)
    GTEST_SKIP() << "the test's names are written in code page 1252";
  test::Installation installation;
  installation.install_manager();
  // "café" in code page 1252, then a name that would drive a terminal (and
  // that Windows refuses as a file name).
  installation.stage("caf\xe9.txt\nevil\x1b[31mRED.txt\n", "2.0", {{"caf\xe9.txt", "new"}});
  const std::string shown =
      run_in_pseudo_console(test::programs_folder() / "console_runner.exe", installation.base());
  if (shown.empty())
    GTEST_SKIP() << "this system has no pseudo console to read";
  EXPECT_NE(shown.find(test::moved("caf\xc3\xa9.txt")), std::string::npos) << shown;
  EXPECT_NE(shown.find("evil\\x1b[31mRED.txt"), std::string::npos) << shown;
  EXPECT_NE(shown.find(test::LAUNCHED), std::string::npos) << shown;
  EXPECT_TRUE(test::contains(installation.messages(), test::moved("caf\xe9.txt")))
      << installation.log();
}

} // namespace
