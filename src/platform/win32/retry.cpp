/*
 * Turns a set of paths into one sentence for an error message, through a Restart Manager session:
 * register the files, fetch the list, close. Failed calls and an empty list give the same fixed
 * sentence.
 */
#include "platform/win32/retry.h"

#include <restartmanager.h>

#include <vector>

namespace platform {

std::string win32::holders_of(std::initializer_list<const Path *> files) {
  constexpr const char *unknown = "The system could not tell which process holds it.";
  DWORD session = 0;
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  if (RmStartSession(&session, 0, key) != ERROR_SUCCESS)
    return unknown;
  std::vector<LPCWSTR> names;
  for (const Path *file : files)
    names.push_back(file->c_str());
  std::vector<RM_PROCESS_INFO> processes;
  DWORD result = RmRegisterResources(session, static_cast<UINT>(names.size()), names.data(), 0,
                                     nullptr, 0, nullptr);
  // The list may grow between the call that sizes it and the one that fills it.
  for (int tries = 0; result == ERROR_SUCCESS && tries < 3; ++tries) {
    UINT needed = 0;
    UINT count = static_cast<UINT>(processes.size());
    DWORD reasons = 0;
    // The first pass offers no room: with two holders it gets ERROR_MORE_DATA and `needed` 2, and
    // the next pass fills two entries.
    result = RmGetList(session, &needed, &count, processes.empty() ? nullptr : processes.data(),
                       &reasons);
    if (result == ERROR_MORE_DATA) {
      processes.resize(needed);
      result = ERROR_SUCCESS;
      continue;
    }
    if (result == ERROR_SUCCESS) {
      // Fewer may be filled than there was room for; blank entries must not be listed.
      processes.resize(count);
      break;
    }
  }
  // Reached also when registering failed, so the session is closed before `result` is judged.
  RmEndSession(session);
  if (result != ERROR_SUCCESS || processes.empty())
    return unknown;
  std::string text = "It is held by ";
  for (const RM_PROCESS_INFO &process : processes) {
    if (&process != &processes.front())
      text += ", ";
    std::wstring_view name = process.strAppName;
    if (name.empty())
      name = process.strServiceShortName;
    text += name.empty() ? std::string("a process") : win32::ansi_from_wide(name);
    text += " (process " + std::to_string(process.Process.dwProcessId) + ")";
  }
  return text + ".";
}

} // namespace platform
