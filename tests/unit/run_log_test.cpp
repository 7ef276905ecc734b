#include "run_log.h"

#include "platform/clock.h"
#include "support/records.h"
#include "support/test_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

namespace {

/// The UTF-8 bytes of one character below U+10000.
std::string utf8(char32_t c) {
  if (c < 0x800)
    return {static_cast<char>(0xc0 | c >> 6), static_cast<char>(0x80 | (c & 0x3f))};
  return {static_cast<char>(0xe0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3f)),
          static_cast<char>(0x80 | (c & 0x3f))};
}

/// Those bytes as the log shows a character that it escapes.
std::string escaped(char32_t c) {
  std::string shown;
  for (char byte : utf8(c)) {
    char escape[5];
    std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(byte));
    shown += escape;
  }
  return shown;
}

TEST(RunLog, FillsPlaceholdersWithTheArgumentsUnchanged) {
  constexpr Message<std::string_view> moved = "Took %s in";
  constexpr Message<int> attempts = "%d tries left";
  constexpr Message<> plain = "100%% done";
  EXPECT_EQ(fill_placeholders(moved.text(), {placeholder_text("a b.dll")}), "Took a b.dll in");
  EXPECT_EQ(fill_placeholders(moved.text(), {placeholder_text(TextWithLineBreaks("2.0\r\n"))}),
            "Took 2.0\r\n in");
  EXPECT_EQ(fill_placeholders(attempts.text(), {placeholder_text(5)}), "5 tries left");
  EXPECT_EQ(fill_placeholders(plain.text(), {}), "100% done");
  EXPECT_EQ(fill_placeholders("%s%s", {placeholder_text("%d"), placeholder_text("%s")}), "%d%s");
}

TEST(RunLog, ShowsTextFromFilesSafely) {
  struct Case {
    std::string text;
    bool keep_line_breaks;
    std::string shown;
    bool posix_only; // an invalid UTF-8 sequence is a valid one in a Windows code page
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"plugins/new tool.dll", false, "plugins/new tool.dll", false},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80.txt", false,
       "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80.txt", false},
      {"a\x1b[2Jb\x07"
       "c\0d\x7f\te"s,
       false, R"(a\x1b[2Jb\x07c\x00d\x7f\x09e)", false},
      {"a\r\nb\nc\rd", false, R"(a\x0d\x0ab\x0ac\x0dd)", false},
      {"2.0\r\nb\nc\rd\n", true, "2.0\r\nb\nc\nd\n", false},
      {"x\x81y", false, "x\\x81y", false},
      {"\xff\xfe.dll", false, "\\xff\\xfe.dll", true},
      {"..\xc0\xaf..", false, "..\\xc0\\xaf..", true},  // overlong "/"
      {"\xed\xa0\x80", false, R"(\xed\xa0\x80)", true}, // a surrogate
      {"cut \xe2\x82", false, "cut \\xe2\\x82", true},  // cut short
      {"\xc2\x9b"
       "31m",
       false, "\\xc2\\x9b31m", true}, // C1 control sequence introducer
      {"\xe2\x80\xaegpj.exe", false, R"(\xe2\x80\xaegpj.exe)", true}, // right-to-left override
  };
  for (const Case &c : cases) {
    if (c.posix_only && test::on_windows())
      continue;
    EXPECT_EQ(shown_text(c.text, c.keep_line_breaks), c.shown) << c.text;
  }
}

TEST(RunLog, EscapesEveryCharacterThatActsOnTheDisplayAndNoNeighbourOfOne) {
  if (test::on_windows())
    GTEST_SKIP() << "the text is in the ANSI code page there, which has none of these";
  // Each range's first and last character, and the character just outside
  // it on each side: the C1 controls, the Arabic letter mark, the
  // left-to-right and right-to-left marks, the embeddings and overrides,
  // and the isolates.
  const char32_t escaped_characters[] = {0x80,   0x9f,   0x61c,  0x200e, 0x200f,
                                         0x202a, 0x202e, 0x2066, 0x2069};
  const char32_t shown_characters[] = {0xa0,   0x61b,  0x61d,  0x200d, 0x2010,
                                       0x2029, 0x202f, 0x2065, 0x206a};
  for (char32_t c : escaped_characters)
    EXPECT_EQ(shown_text("a" + utf8(c) + "b", false), "a" + escaped(c) + "b") << std::hex << c;
  for (char32_t c : shown_characters)
    EXPECT_EQ(shown_text("a" + utf8(c) + "b", false), "a" + utf8(c) + "b") << std::hex << c;
}

TEST(RunLog, CutsALongTextInItsMiddleBetweenCharacters) {
  const auto cut = [](std::size_t bytes) { return test::record(records::TEXT_CUT, bytes); };
  EXPECT_EQ(shown_text("abcdefghij", false, 6), "abc" + cut(10) + "hij");
  EXPECT_EQ(shown_text("abcdef", false, 6), "abcdef");
  // Escapes do not count against the bound: the cut is of the text itself.
  EXPECT_EQ(shown_text("\x1b\x1b\x1b\x1b\x1b\x1b\x1b", false, 4),
            "\\x1b\\x1b" + cut(7) + "\\x1b\\x1b");
  if (!test::on_windows()) {
    EXPECT_EQ(shown_text("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", false, 6),
              "\xc3\xa9" + cut(10) + "\xc3\xa9");
  }
  const std::string version(1 << 20, '7');
  EXPECT_EQ(shown_text(version + "\n", true),
            std::string(2048, '7') + cut((1 << 20) + 1) + std::string(2047, '7') + "\n");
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
