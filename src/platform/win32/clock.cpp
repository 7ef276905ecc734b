/*
 * Formats the system's local time, not UTC, as text with milliseconds.
 */
#include "platform/clock.h"

#include <windows.h>

#include <cstdio>

namespace platform {

Timestamp local_time_now() noexcept {
  SYSTEMTIME now;
  GetLocalTime(&now);
  Timestamp stamp;
  // Zero padding keeps the fields aligned: 7 milliseconds end the text as `,007`.
  std::snprintf(stamp.text, sizeof(stamp.text), "%04u-%02u-%02u %02u:%02u:%02u,%03u",
                unsigned{now.wYear}, unsigned{now.wMonth}, unsigned{now.wDay}, unsigned{now.wHour},
                unsigned{now.wMinute}, unsigned{now.wSecond}, unsigned{now.wMilliseconds});
  return stamp;
}

} // namespace platform
