/*
 * Checks and closes Win32 handles that are carried as integers.
 */
#include "platform/handle.h"

#include <windows.h>

namespace platform {

bool SystemHandleTraits::is_valid(type value) {
  const auto handle = reinterpret_cast<HANDLE>(value);
  // CreateFileW fails with INVALID_HANDLE_VALUE, many other calls with null.
  return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

void SystemHandleTraits::close(type value) { CloseHandle(reinterpret_cast<HANDLE>(value)); }

} // namespace platform
