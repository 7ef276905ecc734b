#include "run_log.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(RunLog, FillsPlaceholdersWithTheArgumentsUnchanged) {
  constexpr Message<std::string_view> moved = "Moved %s file";
  constexpr Message<int> attempts = "%d attempts for check left";
  constexpr Message<> plain = "100%% done";
  EXPECT_EQ(fill_placeholders(moved.text(), {placeholder_text("a b.dll")}), "Moved a b.dll file");
  EXPECT_EQ(fill_placeholders(moved.text(), {placeholder_text(TextWithLineBreaks("2.0\r\n"))}),
            "Moved 2.0\r\n file");
  EXPECT_EQ(fill_placeholders(attempts.text(), {placeholder_text(5)}), "5 attempts for check left");
  EXPECT_EQ(fill_placeholders(plain.text(), {}), "100% done");
  EXPECT_EQ(fill_placeholders("%s%s", {placeholder_text("%d"), placeholder_text("%s")}), "%d%s");
}

TEST(RunLog, EndsEveryLineOfARecordWithTheSystemsLineEnding) {
  EXPECT_EQ(with_line_ending("one", "\n"), "one\n");
  EXPECT_EQ(with_line_ending("one\ntwo", "\n"), "one\ntwo\n");
  EXPECT_EQ(with_line_ending("one", "\r\n"), "one\r\n");
  EXPECT_EQ(with_line_ending("one\ntwo\r\nthree", "\r\n"), "one\r\ntwo\r\nthree\r\n");
}

TEST(RunLog, FormatsLinesAsTimeStampBarMessage) {
  std::string timestamp = platform::local_timestamp();
  EXPECT_TRUE(
      std::regex_match(timestamp, std::regex(R"(\d{4}-\d\d-\d\d [0-2]\d:[0-5]\d:[0-6]\d,\d{3})")))
      << timestamp;
  EXPECT_EQ(format_record("2026-01-02 03:04:05,006", "files_to_update dir checked"),
            "2026-01-02 03:04:05,006 | files_to_update dir checked");
}

} // namespace
