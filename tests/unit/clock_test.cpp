#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

namespace {

/// The local time `at` as the log writes it, up to the seconds.
std::string local_seconds(std::chrono::system_clock::time_point at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&seconds));
  return text;
}

// The stamp is the local time now, field by field: a month or an hour off is
// as wrong as a stamp of the wrong shape.
TEST(Clock, StampsRecordsWithTheLocalTimeNow) {
  const auto before = std::chrono::system_clock::now();
  const std::string stamp = platform::local_timestamp();
  const auto after = std::chrono::system_clock::now();
  ASSERT_EQ(stamp.size(), 23U) << stamp;
  EXPECT_EQ(stamp[19], ',');
  const std::string seconds = stamp.substr(0, 19);
  EXPECT_TRUE(seconds == local_seconds(before) || seconds == local_seconds(after))
      << stamp << " is not between " << local_seconds(before) << " and " << local_seconds(after);
}

} // namespace
