#include "support/scratch.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

namespace {

using test::Path;

struct TransactionFixture {
  test::ScratchDir scratch;
  Path base = scratch.path() / "install";
  UpdateTransaction::Paths paths{base, base / "files_to_update", base / JOURNAL_FILE_NAME,
                                 base / BACKUP_FOLDER_NAME, base / DONE_PACKAGE_NAME};
  std::vector<std::string> entries{"app.dll", "new/deep/plugin.dll", "data/config.ini", "readme"};

  TransactionFixture() {
    test::write_file(base / "app.dll", "old app");
    test::write_file(base / "data/config.ini", "old config");
    test::write_file(base / "data/keep.txt", "untouched");
    test::write_file(base / "readme", "old readme");
    test::write_file(base / "files_to_update/app.dll", "new app");
    test::write_file(base / "files_to_update/new/deep/plugin.dll", "new plugin");
    test::write_file(base / "files_to_update/data/config.ini", "new config");
    test::write_file(base / "files_to_update/readme", "new readme");
  }
};

// A run may stop after any step. Whatever it leaves, the journal alone is
// enough for a later run to put everything back, the package included.
TEST(UpdateTransaction, UndoesFromEveryPointWhereARunCanStop) {
  for (size_t applied = 0; applied <= 4; ++applied) {
    for (bool half_applied_next : {false, true}) {
      TransactionFixture fixture;
      const auto before = test::snapshot(fixture.base);
      {
        UpdateTransaction transaction(fixture.paths);
        ASSERT_FALSE(transaction.begin(fixture.entries));
        for (size_t i = 0; i < applied; ++i)
          ASSERT_FALSE(transaction.apply(i));
      }
      if (half_applied_next && applied < 4) {
        // Killed between keeping the original aside and moving the new file.
        const std::string &entry = fixture.entries[applied];
        if (platform::exists(fixture.base / entry))
          std::filesystem::rename(fixture.base / entry,
                                  fixture.paths.backup / std::to_string(applied));
      }
      platform::Failure failure;
      auto recovered = UpdateTransaction::load(fixture.paths, failure);
      ASSERT_TRUE(recovered) << failure->message;
      EXPECT_FALSE(recovered->committed());
      EXPECT_TRUE(recovered->roll_back().empty());
      EXPECT_EQ(test::snapshot(fixture.base), before)
          << "after " << applied << " moves" << (half_applied_next ? " and a half" : "");
    }
  }
}

// A package staged again while an update was cut short keeps its files; the
// files of the cut-short update go with its kept originals instead.
TEST(UpdateTransaction, UndoLeavesAPackageStagedSinceAsItIs) {
  TransactionFixture fixture;
  const auto installed_before = test::snapshot(fixture.base / "data");
  {
    UpdateTransaction transaction(fixture.paths);
    ASSERT_FALSE(transaction.begin(fixture.entries));
    for (size_t i = 0; i < 3; ++i)
      ASSERT_FALSE(transaction.apply(i));
  }
  for (const char *entry : {"app.dll", "new/deep/plugin.dll", "data/config.ini", "readme"})
    test::write_file(fixture.paths.package / entry, std::string("v3 ") + entry);
  const auto package_before = test::snapshot(fixture.paths.package);

  platform::Failure failure;
  auto recovered = UpdateTransaction::load(fixture.paths, failure);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->roll_back().empty());
  EXPECT_EQ(test::read_file(fixture.base / "app.dll"), "old app");
  EXPECT_FALSE(platform::exists(fixture.base / "new"));
  EXPECT_EQ(test::snapshot(fixture.base / "data"), installed_before);
  EXPECT_EQ(test::snapshot(fixture.paths.package), package_before);
  EXPECT_FALSE(platform::exists(fixture.paths.journal));
}

TEST(UpdateTransaction, ACommittedTransactionIsNeverUndone) {
  TransactionFixture fixture;
  UpdateTransaction transaction(fixture.paths);
  ASSERT_FALSE(transaction.begin(fixture.entries));
  for (size_t i = 0; i < fixture.entries.size(); ++i)
    ASSERT_FALSE(transaction.apply(i));
  ASSERT_FALSE(transaction.commit());

  platform::Failure failure;
  auto recovered = UpdateTransaction::load(fixture.paths, failure);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->committed());
  EXPECT_FALSE(recovered->discard_backup());
  EXPECT_EQ(test::read_file(fixture.base / "app.dll"), "new app");
  EXPECT_EQ(test::read_file(fixture.base / "new/deep/plugin.dll"), "new plugin");
  EXPECT_FALSE(platform::exists(fixture.paths.backup));
}

// Entries of a UTF-8 list are put back by name from the journal alone, however
// far from the system's code page their names are.
TEST(UpdateTransaction, TheJournalKeepsTheEntriesOfAUtf8List) {
  TransactionFixture fixture;
  const std::vector<std::string> entries{
      "caf\xC3\xA9.txt", "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0/\xE6\x97\xA5.dll"};
  for (const std::string &entry : entries) {
    const Path relative = std::filesystem::u8path(entry);
    test::write_file(fixture.base / relative, "old " + entry);
    test::write_file(fixture.paths.package / relative, "new " + entry);
  }
  const auto before = test::snapshot(fixture.base);
  {
    UpdateTransaction transaction(fixture.paths);
    ASSERT_FALSE(transaction.begin(entries, platform::TextEncoding::utf8));
    for (size_t i = 0; i < entries.size(); ++i)
      ASSERT_FALSE(transaction.apply(i));
    EXPECT_EQ(test::read_file(fixture.base / std::filesystem::u8path(entries[1])),
              "new " + entries[1]);
  }
  platform::Failure failure;
  auto recovered = UpdateTransaction::load(fixture.paths, failure);
  ASSERT_TRUE(recovered) << failure->message;
  EXPECT_TRUE(recovered->roll_back().empty());
  EXPECT_EQ(test::snapshot(fixture.base), before);
}

TEST(UpdateTransaction, ADamagedJournalIsReportedAndLeftAlone) {
  TransactionFixture fixture;
  for (const char *text : {"", "garbage\n", "norvo-updater-journal 1\nstate open\nmove 1",
                           "norvo-updater-journal 1\nmove 11 a\n"}) {
    test::write_file(fixture.paths.journal, text);
    platform::Failure failure;
    EXPECT_FALSE(UpdateTransaction::load(fixture.paths, failure)) << text;
    ASSERT_TRUE(failure);
    EXPECT_TRUE(platform::exists(fixture.paths.journal));
  }
}

} // namespace
