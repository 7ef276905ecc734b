#include "support/forwarding_folder.h"
#include "support/path_checks.h"
#include "support/scratch.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <map>
#include <memory>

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
      std::string entry; // the next to move, in the order that moves are made
      {
        UpdateTransaction transaction(fixture.paths);
        ASSERT_FALSE(transaction.begin(fixture.entries));
        for (size_t i = 0; i < applied; ++i)
          ASSERT_FALSE(transaction.apply(i));
        if (applied < transaction.planned())
          entry = transaction.entry(applied);
      }
      if (half_applied_next && applied < 4) {
        // Killed between keeping the original aside and moving the new file.
        Journal written;
        written.backup = fixture.paths.backup;
        const Path kept = kept_original_path(written, applied);
        if (test::exists(fixture.base / entry)) {
          std::filesystem::create_directories(kept.parent_path());
          std::filesystem::rename(fixture.base / entry, kept);
        }
      }
      auto recovered = UpdateTransaction::load(fixture.paths);
      ASSERT_TRUE(recovered) << recovered.failure().message;
      EXPECT_FALSE(recovered->committed());
      EXPECT_TRUE(recovered->roll_back().restored());
      EXPECT_EQ(test::snapshot(fixture.base), before)
          << "after " << applied << " moves" << (half_applied_next ? " and a half" : "");
    }
  }
}

// The moves are made folder by folder, the folders in the order of their
// names and the entries of each as listed; the journal keeps them in that
// order, and each kept original under its place there.
TEST(UpdateTransaction, TheJournalKeepsTheMovesInTheOrderThatTheyAreMade) {
  TransactionFixture fixture;
  UpdateTransaction transaction(fixture.paths);
  ASSERT_FALSE(transaction.begin(fixture.entries));
  std::vector<std::string> made;
  made.reserve(transaction.planned());
  for (size_t i = 0; i < transaction.planned(); ++i)
    made.emplace_back(transaction.entry(i));
  const std::vector<std::string> grouped{"app.dll", "readme", "data/config.ini",
                                         "new/deep/plugin.dll"};
  EXPECT_EQ(made, grouped);
  const std::string text = test::read_file(fixture.paths.journal);
  std::vector<size_t> at;
  at.reserve(grouped.size());
  for (const std::string &entry : grouped)
    at.push_back(text.find(" " + entry + "\n"));
  EXPECT_TRUE(std::find(at.begin(), at.end(), std::string::npos) == at.end() &&
              std::is_sorted(at.begin(), at.end()))
      << text;
  for (size_t i = 0; i < 3; ++i)
    ASSERT_FALSE(transaction.apply(i));
  Journal written;
  written.backup = fixture.paths.backup;
  EXPECT_EQ(test::read_file(kept_original_path(written, 2)), "old config");
}

// Its journal's moves made folder by folder, an update still knows a package
// whose list names its entries, in the list's order, as its own once every
// file has moved out, and no other.
TEST(UpdateTransaction, APackageListedInAnotherOrderThanItsMovesIsKnownAsItsOwn) {
  TransactionFixture fixture;
  {
    UpdateTransaction transaction(fixture.paths);
    ASSERT_FALSE(transaction.begin(fixture.entries));
    for (size_t i = 0; i < transaction.planned(); ++i)
      ASSERT_FALSE(transaction.apply(i));
    EXPECT_TRUE(transaction.package_consumed(fixture.entries));
  }
  auto loaded = UpdateTransaction::load(fixture.paths);
  ASSERT_TRUE(loaded) << loaded.failure().message;
  EXPECT_TRUE(loaded->package_consumed(fixture.entries));
  std::vector<std::string> other = fixture.entries;
  other.back() = "other.dll";
  EXPECT_FALSE(loaded->package_consumed(other));
  other.pop_back();
  EXPECT_FALSE(loaded->package_consumed(other));
}

// A journal that an earlier updater wrote, its moves in the list's order, is
// undone in its own order: a run killed before the update to this one.
TEST(UpdateTransaction, AJournalInTheListsOrderIsStillUndone) {
  TransactionFixture fixture;
  const auto before = test::snapshot(fixture.base);
  {
    UpdateTransaction transaction(fixture.paths);
    ASSERT_FALSE(transaction.begin(fixture.entries));
  }
  auto journal =
      parse_journal(test::read_file(fixture.paths.journal), BACKUP_FOLDER_NAME, DONE_PACKAGE_NAME);
  ASSERT_TRUE(journal);
  auto &moves = journal->moves;
  const auto listed_at = [&](const JournalMove &move) {
    return std::find(fixture.entries.begin(), fixture.entries.end(), moves.entry(move)) -
           fixture.entries.begin();
  };
  std::sort(moves.begin(), moves.end(), [&](const JournalMove &a, const JournalMove &b) {
    return listed_at(a) < listed_at(b);
  });
  test::write_file(fixture.paths.journal, journal_text(*journal));
  // Every move of that run, as it made them: "readme", listed last, keeps
  // its original under the last place, not its place in a grouped order.
  for (size_t i = 0; i < moves.size(); ++i) {
    const Path entry = moves.entry(moves[i]);
    if (moves[i].replaces) {
      const Path kept = fixture.base / kept_original_path(*journal, i);
      std::filesystem::create_directories(kept.parent_path());
      std::filesystem::rename(fixture.base / entry, kept);
    }
    std::filesystem::create_directories((fixture.base / entry).parent_path());
    std::filesystem::rename(fixture.paths.package / entry, fixture.base / entry);
  }
  auto recovered = UpdateTransaction::load(fixture.paths);
  ASSERT_TRUE(recovered) << recovered.failure().message;
  EXPECT_TRUE(recovered->roll_back().restored());
  EXPECT_EQ(test::snapshot(fixture.base), before);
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

  auto recovered = UpdateTransaction::load(fixture.paths);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->roll_back().restored());
  EXPECT_EQ(test::read_file(fixture.base / "app.dll"), "old app");
  EXPECT_FALSE(test::exists(fixture.base / "new"));
  EXPECT_EQ(test::snapshot(fixture.base / "data"), installed_before);
  EXPECT_EQ(test::snapshot(fixture.paths.package), package_before);
  EXPECT_FALSE(test::exists(fixture.paths.journal));
}

// Whatever somebody else puts in the installation while an update runs is
// not the update's to move: a roll-back leaves it where it is, and says
// "restored" only when every entry is back as it was.
TEST(UpdateTransaction, RollBackTouchesOnlyWhatItMovedIn) {
  struct Case {
    const char *name;
    size_t applied; // entries moved before the disturbance, grouped by folder: "app.dll",
                    // "readme", "data/config.ini", "new/deep/plugin.dll"
    std::function<void(TransactionFixture &)> disturb;
    bool from_journal; // a later run's recovery, not the run itself
    bool restored;
    std::map<std::string, std::string> expected; // installed files afterwards
    size_t foreign;                              // files reported as left in place
  };
  auto write = [](const char *entry, const char *contents) {
    return [=](TransactionFixture &f) { test::write_file(f.base / entry, contents); };
  };
  const Case cases[] = {
      {"a file written where a new file is about to go",
       3,
       write("new/deep/plugin.dll", "theirs"),
       false,
       true,
       {{"app.dll", "old app"}, {"new/deep/plugin.dll", "theirs"}},
       1},
      {"the same, found by the next run",
       1,
       write("new/deep/plugin.dll", "theirs"),
       true,
       true,
       {{"app.dll", "old app"}, {"new/deep/plugin.dll", "theirs"}},
       1},
      {"a moved-in file replaced by somebody else's, set aside for the original",
       2,
       write("app.dll", "theirs, longer"),
       true,
       true,
       {{"app.dll", "old app"}, {".updater_set_aside/app.dll", "theirs, longer"}},
       0},
      {"another program's file put in place of a moved-in one, at its size and time",
       2,
       [](TransactionFixture &f) {
         // Written beside it and renamed over it: only the file's number
         // tells it from the update's own.
         const Path theirs = f.base / "app.dll.theirs";
         test::write_file(theirs, "new app");
         std::filesystem::last_write_time(theirs,
                                          std::filesystem::last_write_time(f.base / "app.dll"));
         std::filesystem::rename(theirs, f.base / "app.dll");
       },
       true,
       true,
       // The update's own file beside it, moved in with it, is told as its own.
       {{"app.dll", "old app"},
        {".updater_set_aside/app.dll", "new app"},
        {"readme", "old readme"},
        {"files_to_update/readme", "new readme"}},
       0},
      {"a second file set aside for one path, beside the first",
       2,
       [](TransactionFixture &f) {
         test::write_file(f.base / ".updater_set_aside/app.dll", "set aside before");
         test::write_file(f.base / "app.dll", "theirs, longer");
       },
       true,
       true,
       {{"app.dll", "old app"},
        {".updater_set_aside/app.dll", "set aside before"},
        {".updater_set_aside/app.dll.1", "theirs, longer"}},
       0},
      {"a third file set aside for one path takes the next number",
       2,
       [](TransactionFixture &f) {
         test::write_file(f.base / ".updater_set_aside/app.dll", "set aside first");
         test::write_file(f.base / ".updater_set_aside/app.dll.1", "set aside second");
         test::write_file(f.base / "app.dll", "theirs, longer");
       },
       true,
       true,
       {{"app.dll", "old app"},
        {".updater_set_aside/app.dll", "set aside first"},
        {".updater_set_aside/app.dll.1", "set aside second"},
        {".updater_set_aside/app.dll.2", "theirs, longer"}},
       0},
      {"a file set aside earlier where a folder of the path must go",
       3,
       [](TransactionFixture &f) {
         test::write_file(f.base / ".updater_set_aside/data", "an earlier data file");
         test::write_file(f.base / "data/config.ini", "theirs, longer");
       },
       true,
       true,
       {{"data/config.ini", "old config"},
        {".updater_set_aside/data", "an earlier data file"},
        {".updater_set_aside/data.1/config.ini", "theirs, longer"}},
       0},
      {"a file where the set-aside folder goes",
       2,
       [](TransactionFixture &f) {
         test::write_file(f.base / ".updater_set_aside", "not a folder");
         test::write_file(f.base / "app.dll", "theirs, longer");
       },
       true,
       true,
       {{"app.dll", "old app"},
        {".updater_set_aside", "not a folder"},
        {".updater_set_aside.1/app.dll", "theirs, longer"}},
       0},
      {"a link where the set-aside folder goes, to a folder outside",
       2,
       [](TransactionFixture &f) {
         std::filesystem::create_directories(f.scratch.path() / "outside");
         std::error_code error;
         std::filesystem::create_directory_symlink(f.scratch.path() / "outside",
                                                   f.base / ".updater_set_aside", error);
         if (error) // no links here: a file stands in for it
           test::write_file(f.base / ".updater_set_aside", "not a folder");
         test::write_file(f.base / "app.dll", "theirs, longer");
       },
       true,
       true,
       {{"app.dll", "old app"}, {".updater_set_aside.1/app.dll", "theirs, longer"}},
       0},
      {"a moved-in file rewritten since, as a manager started by hand does",
       3,
       [](TransactionFixture &f) {
         test::write_file(f.base / "data/config.ini", "new config");
         std::filesystem::last_write_time(f.base / "data/config.ini",
                                          std::filesystem::file_time_type::clock::now() -
                                              std::chrono::hours(1));
       },
       true,
       true,
       {{"data/config.ini", "old config"}, {".updater_set_aside/data/config.ini", "new config"}},
       0},
      {"the same within one second, at the same size",
       3,
       [](TransactionFixture &f) {
         const Path file = f.base / "data/config.ini";
         const auto moved_in = std::filesystem::last_write_time(file);
         test::write_file(file, "new CONFIG");
         // Another instant of the second in which the update's own was made.
         const auto into_second = moved_in.time_since_epoch() % std::chrono::seconds(1);
         std::filesystem::last_write_time(file, into_second < std::chrono::milliseconds(500)
                                                    ? moved_in + std::chrono::milliseconds(1)
                                                    : moved_in - std::chrono::milliseconds(1));
       },
       true,
       true,
       {{"data/config.ini", "old config"}, {".updater_set_aside/data/config.ini", "new CONFIG"}},
       0},
      {"a new file rewritten since where nothing stood: it stays, and the journal",
       4,
       write("new/deep/plugin.dll", "rewritten"),
       true,
       false,
       {{"app.dll", "old app"}, {"new/deep/plugin.dll", "rewritten"}},
       1},
      {"the kept originals removed",
       4,
       [](TransactionFixture &f) { std::filesystem::remove_all(f.paths.backup); },
       true,
       false,
       {{"app.dll", "new app"}, {"data/config.ini", "new config"}, {"readme", "new readme"}},
       0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TransactionFixture fixture;
    const auto folder = platform::real_base_folder(fixture.base);
    UpdateTransaction transaction(fixture.paths, folder);
    ASSERT_FALSE(transaction.begin(fixture.entries));
    for (size_t i = 0; i < c.applied; ++i)
      ASSERT_FALSE(transaction.apply(i));
    // Between two runs, no folder is held by the first.
    if (c.from_journal)
      folder->let_go_of_folders();
    c.disturb(fixture);
    if (c.applied < fixture.entries.size())
      (void)transaction.apply(c.applied); // the run goes on, or fails at what it found

    std::optional<UpdateTransaction> recovered;
    if (c.from_journal) {
      folder->let_go_of_folders();
      auto loaded = UpdateTransaction::load(fixture.paths);
      ASSERT_TRUE(loaded) << loaded.failure().message;
      recovered.emplace(std::move(*loaded));
    }
    const auto report = (c.from_journal ? *recovered : transaction).roll_back();
    EXPECT_EQ(report.restored(), c.restored);
    EXPECT_EQ(report.foreign.size(), c.foreign);
    for (const auto &[entry, contents] : c.expected)
      EXPECT_EQ(test::read_file(fixture.base / entry), contents) << entry;
    EXPECT_EQ(test::read_file(fixture.base / "data/keep.txt"), "untouched");
    // Nothing is lost: every file of the update is installed or in the package.
    for (const std::string &entry : fixture.entries) {
      EXPECT_TRUE(test::exists(fixture.base / entry) || test::exists(fixture.paths.package / entry))
          << entry;
    }
    // The journal stays exactly when a later run has something left to do.
    EXPECT_EQ(test::exists(fixture.paths.journal), !c.restored);
    if (test::exists(fixture.scratch.path() / "outside")) {
      EXPECT_TRUE(test::snapshot(fixture.scratch.path() / "outside").empty());
    }
  }
}

// A set-aside folder that takes nothing in (a locked one) is passed by for a
// free name beside it, as a file in its place is.
TEST(UpdateTransaction, ASetAsideFolderThatTakesNothingIsPassedBy) {
  TransactionFixture fixture;
  std::filesystem::create_directories(fixture.base / ".updater_set_aside");
  {
    UpdateTransaction transaction(fixture.paths);
    ASSERT_FALSE(transaction.begin(fixture.entries));
    for (size_t i = 0; i < 3; ++i)
      ASSERT_FALSE(transaction.apply(i));
  }
  test::write_file(fixture.base / "data/config.ini", "theirs, longer");
  test::ReplaceBlocker locked(fixture.base / ".updater_set_aside");
  if (!locked.active())
    GTEST_SKIP() << "a folder cannot be locked here";
  auto recovered = UpdateTransaction::load(fixture.paths);
  ASSERT_TRUE(recovered) << recovered.failure().message;
  const auto report = recovered->roll_back();
  EXPECT_TRUE(report.restored());
  ASSERT_EQ(report.moved_aside.size(), 1U);
  EXPECT_EQ(report.moved_aside[0].to,
            fixture.base / ".updater_set_aside.1" / "data" / "config.ini");
  EXPECT_EQ(test::read_file(fixture.base / ".updater_set_aside.1/data/config.ini"),
            "theirs, longer");
  EXPECT_EQ(test::read_file(fixture.base / "data/config.ini"), "old config");
}

TEST(UpdateTransaction, ACommittedTransactionIsNeverUndone) {
  TransactionFixture fixture;
  // The journal keeps the version, line breaks and all, for the report.
  const std::string version = "2.0 \\beta\\n\r\n";
  {
    UpdateTransaction transaction(fixture.paths);
    ASSERT_FALSE(transaction.begin(fixture.entries, version));
    for (size_t i = 0; i < fixture.entries.size(); ++i)
      ASSERT_FALSE(transaction.apply(i));
    ASSERT_FALSE(transaction.commit());
  }

  auto recovered = UpdateTransaction::load(fixture.paths);
  ASSERT_TRUE(recovered);
  EXPECT_TRUE(recovered->committed());
  EXPECT_EQ(recovered->version(), version);
  EXPECT_FALSE(recovered->discard_backup());
  EXPECT_EQ(test::read_file(fixture.base / "app.dll"), "new app");
  EXPECT_EQ(test::read_file(fixture.base / "new/deep/plugin.dll"), "new plugin");
  EXPECT_FALSE(test::exists(fixture.paths.backup));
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
    ASSERT_FALSE(transaction.begin(entries, "2.0", platform::TextEncoding::utf8));
    for (size_t i = 0; i < entries.size(); ++i)
      ASSERT_FALSE(transaction.apply(i));
    EXPECT_EQ(test::read_file(fixture.base / std::filesystem::u8path(entries[1])),
              "new " + entries[1]);
  }
  auto recovered = UpdateTransaction::load(fixture.paths);
  ASSERT_TRUE(recovered) << recovered.failure().message;
  EXPECT_TRUE(recovered->roll_back().restored());
  EXPECT_EQ(test::snapshot(fixture.base), before);
}

// A journal that an updater of the previous version left (the number
// identities without their kind) is still undone, file for file.
TEST(UpdateTransaction, AVersion2JournalIsStillUndone) {
  TransactionFixture fixture;
  const auto before = test::snapshot(fixture.base);
  {
    UpdateTransaction transaction(fixture.paths);
    ASSERT_FALSE(transaction.begin(fixture.entries, "2.0"));
    for (size_t i = 0; i < 3; ++i)
      ASSERT_FALSE(transaction.apply(i));
  }
  std::string text = test::read_file(fixture.paths.journal);
  ASSERT_EQ(text.rfind("norvo-updater-journal 7\n", 0), 0U);
  text.replace(0, 23, "norvo-updater-journal 2");
  text.erase(text.rfind("end ")); // that version has no end line
  for (size_t at; (at = text.find(" i:")) != std::string::npos;)
    text.erase(at + 1, 2);
  test::write_file(fixture.paths.journal, text);
  // Version 2 kept every original in the backup folder itself.
  const Path subfolder = fixture.paths.backup / "thousand";
  std::filesystem::rename(fixture.paths.backup / "0", subfolder);
  std::vector<Path> kept;
  for (const auto &file : std::filesystem::directory_iterator(subfolder))
    kept.push_back(file.path());
  for (const Path &file : kept)
    std::filesystem::rename(file, fixture.paths.backup / file.filename());
  std::filesystem::remove(subfolder);

  auto recovered = UpdateTransaction::load(fixture.paths);
  ASSERT_TRUE(recovered) << recovered.failure().message;
  EXPECT_TRUE(recovered->roll_back().restored());
  EXPECT_EQ(test::snapshot(fixture.base), before);
}

// A journal entry that the list could never have held (a damaged or forged
// journal) moves nothing on a roll-back: not a file outside the
// installation, not one of the updater's own.
TEST(UpdateTransaction, AJournalEntryOutOfTheEntryRulesIsNotUndone) {
  for (const char *entry : {"../outside.txt", "updater.log", ".updater_lock"}) {
    TransactionFixture fixture;
    test::write_file(fixture.base / entry, "not the update's");
    test::write_file(fixture.paths.journal, std::string("norvo-updater-journal 3\nstate open\n"
                                                        "version 9\nmove 10 - ") +
                                                entry + "\n");
    auto loaded = UpdateTransaction::load(fixture.paths);
    ASSERT_TRUE(loaded) << entry << ": " << loaded.failure().message;
    loaded->roll_back();
    EXPECT_EQ(test::read_file(fixture.base / entry), "not the update's") << entry;
  }
}

/// The installation folder on a volume that keeps no file numbers (FAT,
/// exFAT, a FUSE driver): files are known by their size and bytes.
class NoFileNumbersFolder : public test::ForwardingFolder {
public:
  using ForwardingFolder::ForwardingFolder;
  bool keeps_file_numbers() const override { return false; }
};

// Known by its bytes alone, an installed file that already holds the
// update's bytes is no file that the update moved in while those bytes are
// still in the package: a run stopped before its move leaves it, and the
// roll-back is whole.
TEST(UpdateTransaction, AnOriginalWithTheUpdatesBytesIsNotTakenForTheUpdatesOwn) {
  TransactionFixture fixture;
  test::write_file(fixture.base / "app.dll", "new app");
  const auto before = test::snapshot(fixture.base);
  const auto folder = std::make_shared<NoFileNumbersFolder>(fixture.base);
  {
    UpdateTransaction transaction(fixture.paths, folder);
    ASSERT_FALSE(transaction.begin(fixture.entries));
  }
  auto recovered = UpdateTransaction::load(fixture.paths, folder);
  ASSERT_TRUE(recovered) << recovered.failure().message;
  const auto report = recovered->roll_back();
  EXPECT_TRUE(report.restored());
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(test::snapshot(fixture.base), before);
}

} // namespace
