/*
 * Checks how the text of an update list becomes entries, and which entries are then turned away.
 * The first test cuts one text both with `split_list_entries` and through `ListEntries`, and holds
 * the two to the same expected list. The others pass single entries to `refusal_reason`, where a
 * value means refused and an empty result means allowed. They go from rules that hold on every
 * system, through letter case, to the names that only Windows reads in a special way.
 */
#include "norvo_manager_updater.h"
#include "support/test_platform.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

namespace {

using Entries = std::vector<std::string>;

TEST(ListEntries, SplitsAtEveryKindOfLineBreakAndKeepsBlanks) {
  struct Case {
    const char *name;
    std::string text;
    Entries entries;
  };
  // Only empty lines vanish. In "mixed", the first "\r\n" ends "a", the lone "\r" after it ends an
  // empty line, and the second "\n" after "b" ends another, which leaves a, b, c. A line of blanks
  // is not empty, so it stays an entry.
  const Case cases[] = {
      {"line feeds", "a\nb/c\n", {"a", "b/c"}},
      {"carriage return and line feed", "a\r\nb/c\r\n", {"a", "b/c"}},
      {"lone carriage returns", "a\rb/c", {"a", "b/c"}},
      {"mixed", "a\r\n\rb\n\nc", {"a", "b", "c"}},
      {"no final line break", "a\nb", {"a", "b"}},
      {"blank lines only", "\n\r\n\r\n\n", {}},
      {"empty", "", {}},
      {"blanks belong to the entry", " a \n\t\n  \n", {" a ", "\t", "  "}},
      {"repeats are kept", "a\na\n", {"a", "a"}},
  };
  for (const Case &c : cases) {
    // The pieces are views, so they are copied into strings before the comparison.
    const std::vector<std::string_view> split = split_list_entries(c.text);
    EXPECT_EQ(Entries(split.begin(), split.end()), c.entries) << c.name;
    // The run keeps the text once, with where each entry lies in it.
    const ListEntries listed(c.text);
    Entries kept;
    for (std::size_t index = 0; index < listed.size(); ++index)
      kept.emplace_back(listed[index]);
    EXPECT_EQ(kept, c.entries) << c.name;
  }
}

TEST(ListEntries, RefusesAnythingButAPlainRelativePath) {
  // The working names are refused only as the first step of a path, so "sub/updater.log" passes,
  // and only in their exact forms: "updater.log.1" is refused, "updater.log.2" is not. The entry
  // with a NUL needs its length of 3, or the string would end at "a" and be allowed.
  const std::pair<std::string, bool> cases[] = {
      {"file.dll", true},
      {"sub/dir/file.dll", true},
      {"./file", true},
      {" file ", true},
      {"a..b", true},
      {"..", false},
      {"../outside", false},
      {"sub/../../outside", false},
      {"sub/..", false},
      {"/etc/passwd", false},
      {".", false},
      {"./", false},
      {std::string("a\0b", 3), false},
      {".updater_journal", false},
      {".updater_journal.tmp", false},
      {".updater_lock", false},
      {".updater_backup", false},
      {".updater_backup/file", false},
      {".updater_backup.2/file", false},
      {"files_to_update", false},
      {"files_to_update/files", false},
      {"updater.log", false},
      {"updater.log.1", false},
      {".need_reboot", false},
      {".updater_done", false},
      {".updater_done.3", false},
      {".updater_done.1/file", false},
      {".updater_set_aside", false},
      {".updater_set_aside/app.dll", false},
      {".updater_set_aside.1/app.dll", false},
      {".updater_done_notes.txt", true},
      {"updater.log.2", true},
      {"sub/updater.log", true},
  };
  for (const auto &[entry, allowed] : cases)
    EXPECT_EQ(!refusal_reason(entry).has_value(), allowed) << '"' << entry << '"';
}

// On a volume that folds letter case the updater's own names are refused in
// any letter case; elsewhere outside Windows, another case is another name.
TEST(ListEntries, WorkingNamesAsTheVolumeComparesThem) {
  for (const char *entry : {".Updater_Backup/0/7", "UPDATER.LOG", "Files_To_Update/a",
                            ".UPDATER_JOURNAL.tmp", ".Updater_Done.2/x", ".Updater_Set_Aside/a"})
    EXPECT_TRUE(refusal_reason(entry, platform::TextEncoding::native, true).has_value()) << entry;
  // Without the third argument the names are compared as the system does by default, which on
  // Windows already ignores case.
  if (!test::on_windows()) {
    EXPECT_FALSE(refusal_reason(".Updater_Backup/0/7").has_value());
  }
}

TEST(ListEntries, RefusesDrivesAndRootsOnWindows) {
  if (!platform::path_from_native("C:").has_root_name())
    GTEST_SKIP() << "no drives on this system";
  // "C:file" and "\file" are not absolute on Windows, yet both leave the folder, so a test for
  // absolute paths alone would miss them.
  for (const char *entry :
       {"C:\\Windows\\file", "C:file", "\\file", R"(\\server\share\file)", R"(sub\..\..\file)"})
    EXPECT_TRUE(refusal_reason(entry).has_value()) << entry;
  // Names that Windows reads as another file, a device or the folder above.
  for (const char *entry : {".Updater_Backup\\x",
                            "UPDATER.LOG",
                            "Files_To_Update\\a",
                            ".updater_backup.\\x",
                            "  ",
                            "...",
                            "sub\\ ",
                            "file:stream",
                            "con",
                            "Nul.txt",
                            "sub\\LPT1",
                            ".UPDAT~1\\0",
                            "a<b",
                            "CONIN$",
                            "conout$.txt",
                            "Clock$",
                            "COM\xb9",
                            "lpt\xb2.log",
                            "PROGRA~1",
                            "ab~12.txt",
                            ".updater_done.1",
                            ".updater_backup.7\\0"})
    EXPECT_TRUE(refusal_reason(entry).has_value()) << entry;
  // Near misses of the names above: "com10" has one digit too many for a device, and "ab~12.text"
  // has a four-letter extension, which no short name has.
  for (const char *entry : {"app.dll", "app.dll.", " file ", "sub dir\\file name.txt", ".hidden",
                            "console.dll", "com10", "a~b.txt", "my_long_file~2_name.txt",
                            "x~12345678.txt", "a~1.longext", "progra~1x", "ab~12.text"})
    EXPECT_FALSE(refusal_reason(entry).has_value()) << entry;
}

} // namespace
