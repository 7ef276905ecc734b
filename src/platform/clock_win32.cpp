/*
 * Turns one reading of the local clock into zero-padded text.
 */
#include "platform/clock.h"

#include <windows.h>

#include <cstdio>

namespace platform {

std::string local_timestamp() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  // 23 characters and the terminating null fit, even with a five-digit year.
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u,%03u", unsigned{now.wYear},
                unsigned{now.wMonth}, unsigned{now.wDay}, unsigned{now.wHour},
                unsigned{now.wMinute}, unsigned{now.wSecond}, unsigned{now.wMilliseconds});
  return text;
}

} // namespace platform
