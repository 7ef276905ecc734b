/*
 * Reads the system clock once and formats that moment as local date and time with milliseconds.
 */
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace platform {

Timestamp local_time_now() noexcept {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto since_epoch = now.time_since_epoch();
  std::time_t seconds =
      static_cast<std::time_t>(duration_cast<std::chrono::seconds>(since_epoch).count());
  // Comes from the same reading as the seconds, so the two agree: 1234567 ms since the epoch gives
  // 1234 s and 567 here.
  auto millis = duration_cast<milliseconds>(since_epoch).count() % 1000;
  std::tm local{};
  ::localtime_r(&seconds, &local);
  Timestamp stamp;
  std::snprintf(stamp.text, sizeof stamp.text, "%04d-%02d-%02d %02d:%02d:%02d,%03d",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis));
  return stamp;
}

} // namespace platform
