#include "disk_model.h"
#include "journal.h"
#include "package.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

using platform::Path;

std::optional<Journal> parse(std::string_view text) {
  return parse_journal(text, BACKUP_FOLDER_NAME, DONE_PACKAGE_NAME);
}

/// `text` with the end line that proves it whole.
std::string sealed(const std::string &text) { return text + journal_end_line(text); }

/// `text` under the current format's header, sealed.
std::string with_current_header(const std::string &text) {
  const std::size_t end = text.find('\n');
  return sealed("norvo-updater-journal " + std::to_string(Journal::kCurrentVersion) +
                text.substr(end));
}

// Every format from the oldest supported on is read; what is read is written
// again in the current format, which reads back as the same journal.
TEST(JournalText, AcceptedTextsAreWrittenAgainInTheCurrentFormat) {
  struct Case {
    const char *text;
    int format;
    const char *written; // without its end line; nothing: as read, under the current header
  };
  const char *const stages =
      "norvo-updater-journal 6\nstate reported\nversion 2.0\nbackup .updater_backup\n"
      "done .updater_done.1\npackage in place\nmove =1 i:12-345-6789 app.dll\nmove 11 - a/b\n";
  const char *const finished = "norvo-updater-journal 6\nstate finished\nversion \n"
                               "backup .updater_backup\ndone .updater_done\n";
  const std::string sealed_stages = sealed(stages), sealed_finished = sealed(finished);
  const char *const reporting =
      "norvo-updater-journal 7\nstate reporting\nlog 4096\nversion 2.0\nbackup .updater_backup\n"
      "done .updater_done\nmove 11 i:12-345-6789 app.dll\n";
  const std::string sealed_reporting = sealed(reporting);
  const Case cases[] = {
      // Version 7 has the stage "reporting", with the log's size.
      {sealed_reporting.c_str(), 7, reporting},
      // Version 6 has stages past "committed", the package left in place,
      // moves in place, and the end line.
      {sealed_stages.c_str(), 6, stages},
      {sealed_finished.c_str(), 6, finished},
      // Versions 4 and 5 have the lines of version 3; only where the kept
      // originals go differs.
      {"norvo-updater-journal 5\nstate open\nversion 2.0\nbackup .updater_backup\n"
       "done .updater_done\nmove 11 i:12-345-6789 app.dll\nmove 10 c:7-0123456789abcdef "
       "new/deep/plugin.dll\nmkdir 2\nmkdir 1\nmove 00 - missing.dll\n",
       5, nullptr},
      {"norvo-updater-journal 4\nstate open\nversion 2.0\nbackup .updater_backup\n"
       "done .updater_done\nmove 11 i:12-345-6789 app.dll\nmove 10 c:7-0123456789abcdef "
       "new/deep/plugin.dll\nmkdir 2\nmkdir 1\nmove 00 - missing.dll\n",
       4, nullptr},
      {"norvo-updater-journal 4\nstate committed\nversion 2.0 \\\\beta\\n\\r\ntext utf-8\n"
       "backup .updater_backup.2\ndone .updater_done.13\nmove 01 - an entry  with blanks \n",
       4, nullptr},
      {"norvo-updater-journal 4\nstate open\nversion 9\nmove 10 - a/b/c\nmkdir 1\nmkdir 2\n", 4,
       "norvo-updater-journal 6\nstate open\nversion 9\nbackup .updater_backup\n"
       "done .updater_done\nmove 10 - a/b/c\nmkdir 2\nmkdir 1\n"},
      {"norvo-updater-journal 3\nstate open\nversion 2.0\nbackup .updater_backup\n"
       "done .updater_done\nmove 11 i:12-345-6789 app.dll\nmove 10 c:7-0123456789abcdef "
       "new/deep/plugin.dll\nmkdir 2\nmkdir 1\nmove 00 - missing.dll\n",
       3, nullptr},
      {"norvo-updater-journal 3\nstate committed\nversion 2.0 \\\\beta\\n\\r\ntext utf-8\n"
       "backup .updater_backup.2\ndone .updater_done.13\nmove 01 - an entry  with blanks \n",
       3, nullptr},
      // The optional lines may be missing, and the folder lines come in any
      // order: the most levels counts.
      {"norvo-updater-journal 3\nstate open\nversion \nmove 10 - a/b/c\nmkdir 1\nmkdir 2\n", 3,
       "norvo-updater-journal 5\nstate open\nversion \nbackup .updater_backup\n"
       "done .updater_done\nmove 10 - a/b/c\nmkdir 2\nmkdir 1\n"},
      {"norvo-updater-journal 3\nstate open\nversion 9\n", 3,
       "norvo-updater-journal 5\nstate open\nversion 9\nbackup .updater_backup\n"
       "done .updater_done\n"},
      // Version 2: a number identity without its kind.
      {"norvo-updater-journal 2\nstate committed\nversion 2.0\nmove 11 12-345-6789 app.dll\n"
       "move 10 - readme\n",
       2,
       "norvo-updater-journal 5\nstate committed\nversion 2.0\nbackup .updater_backup\n"
       "done .updater_done\nmove 11 i:12-345-6789 app.dll\nmove 10 - readme\n"},
      // Version 1: no version line, no identities.
      {"norvo-updater-journal 1\nstate open\nmove 11 app.dll\nmove 10 new/plugin.dll\nmkdir 1\n", 1,
       "norvo-updater-journal 5\nstate open\nversion \nbackup .updater_backup\n"
       "done .updater_done\nmove 11 - app.dll\nmove 10 - new/plugin.dll\nmkdir 1\n"},
      {"norvo-updater-journal 1\nstate committed\n", 1,
       "norvo-updater-journal 5\nstate committed\nversion \nbackup .updater_backup\n"
       "done .updater_done\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    const auto journal = parse(c.text);
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->format, c.format);
    const std::string written = journal_text(*journal);
    EXPECT_EQ(written, with_current_header(c.written ? c.written : c.text));
    const auto again = parse(written);
    ASSERT_TRUE(again);
    Journal current = *journal;
    current.format = Journal::kCurrentVersion;
    EXPECT_EQ(*again, current);
  }
}

TEST(JournalText, TheStagesAndMovesInPlaceAreReadAsWritten) {
  const auto journal = parse(sealed("norvo-updater-journal 6\nstate finished\nversion 2\n"
                                    "package in place\nmove =1 i:1-2-3 a\nmove 11 i:4-5-6 b\n"));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state, JournalState::finished);
  EXPECT_TRUE(journal->package_in_place);
  ASSERT_EQ(journal->moves.size(), 2U);
  EXPECT_TRUE(journal->moves[0].in_place && journal->moves[0].movable &&
              journal->moves[0].replaces);
  EXPECT_FALSE(journal->moves[1].in_place);
}

TEST(JournalText, TheFieldsOfAMoveAreReadAsWritten) {
  const auto journal = parse("norvo-updater-journal 3\nstate committed\nversion 1\\n2\ntext "
                             "utf-8\nbackup .updater_backup.7\nmove 01 c:3-00ff x\\y/a b\nmkdir 2\n"
                             "mkdir 1\n");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->state, JournalState::committed);
  EXPECT_EQ(journal->version, "1\n2");
  EXPECT_EQ(journal->encoding, platform::TextEncoding::utf8);
  EXPECT_EQ(journal->backup, Path(".updater_backup.7"));
  EXPECT_EQ(journal->done_package, Path(DONE_PACKAGE_NAME));
  ASSERT_EQ(journal->moves.size(), 1U);
  const JournalMove &move = journal->moves[0];
  EXPECT_FALSE(move.movable);
  EXPECT_TRUE(move.replaces);
  EXPECT_EQ(journal->moves.identity(move), "c:3-00ff");
  EXPECT_EQ(journal->moves.entry(move), "x\\y/a b");
  EXPECT_EQ(move.new_folders, 2);
}

// Where a kept original lies depends on the version of the journal that
// records it: a run rolls back an update that an older updater left, or one
// whose originals fill more than one subfolder, from the journal alone.
TEST(KeptOriginals, AreFoundWhereTheJournalsVersionKeptThem) {
  struct Case {
    int format;
    std::size_t index;
    const char *kept;
  };
  const Case cases[] = {
      {1, 7, ".updater_backup/7"},           {3, 1234, ".updater_backup.2/1234"},
      {4, 0, ".updater_backup.2/0/0"},       {4, 999, ".updater_backup.2/0/999"},
      {4, 1000, ".updater_backup.2/1/1000"}, {4, 2345, ".updater_backup.2/2/2345"},
      {5, 0, ".updater_backup/0/0"},         {5, 199, ".updater_backup/0/199"},
      {5, 200, ".updater_backup/1/200"},     {5, 12345, ".updater_backup/61/12345"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kept);
    Journal journal;
    journal.format = c.format;
    const std::string backup = Path(c.kept).begin()->string();
    journal.backup = backup;
    EXPECT_EQ(kept_original_path(journal, c.index), Path(c.kept));

    // The entries before it were never moved; it was.
    std::string text = "norvo-updater-journal " + std::to_string(c.format) + "\nstate open\n";
    if (c.format >= 2)
      text += "version 9\n";
    if (backup != BACKUP_FOLDER_NAME)
      text += "backup " + backup + "\n";
    const std::string no_identity = c.format >= 2 ? "- " : "";
    for (std::size_t i = 0; i < c.index; ++i)
      text += "move 10 " + no_identity + "f" + std::to_string(i) + "\n";
    text += "move 11 " + no_identity + "app.dll\n";
    const Path base = "/model";
    auto disk = std::make_shared<test::DiskModel>(base);
    disk->add_file(JOURNAL_FILE_NAME, text);
    disk->add_file("app.dll", "new");
    disk->add_file(c.kept, "old");
    auto loaded =
        UpdateTransaction::load({base, base / PACKAGE_FOLDER_NAME, base / JOURNAL_FILE_NAME,
                                 base / BACKUP_FOLDER_NAME, base / DONE_PACKAGE_NAME},
                                disk);
    ASSERT_TRUE(loaded) << loaded.failure().message;
    EXPECT_TRUE(loaded->roll_back().restored());
    // The new file goes back into the package, for another try.
    const std::map<std::string, std::string> expected{
        {"app.dll", "old"}, {std::string(PACKAGE_FOLDER_NAME) + "/app.dll", "new"}};
    EXPECT_EQ(disk->files(), expected);
    EXPECT_FALSE(disk->exists(backup));
  }
}

// A damaged journal, one of a newer updater, or one that names folders that
// are not the updater's own (a clean-up would remove them), is refused whole:
// the run reports it and leaves it, and the installation, alone.
TEST(JournalText, RefusedTextsAreReportedAndLeftAlone) {
  for (const std::string &text : std::vector<std::string>{
           "", "garbage\n", sealed("norvo-updater-journal 8\nstate open\nversion 9\n"),
           // The current format without its end line, or with one that
           // does not prove the text before it.
           "norvo-updater-journal 6\nstate open\nversion 9\n",
           "norvo-updater-journal 6\nstate open\nversion 9\nend 3 27-0000000000000000\n",
           sealed("norvo-updater-journal 6\nstate open\nversion 9\n") + "move 10 - a\n",
           sealed(sealed("norvo-updater-journal 6\nstate open\nversion 9\n")),
           // Sealed, but out of the grammar.
           sealed("norvo-updater-journal 6\nstate unknown\nversion 9\n"),
           sealed("norvo-updater-journal 6\nstate open\nversion 9\nmove =2 - a\n"),
           sealed("norvo-updater-journal 6\nstate open\nversion 9\nmove 10 - a\npackage in "
                  "place\n"),
           // A log line that is no byte count, or without its stage.
           sealed("norvo-updater-journal 7\nstate reporting\nlog x\nversion 9\n"),
           sealed("norvo-updater-journal 7\nstate reporting\nlog \nversion 9\n"),
           sealed(
               "norvo-updater-journal 7\nstate reporting\nlog 12345678901234567890\nversion 9\n"),
           sealed("norvo-updater-journal 7\nstate committed\nlog 12\nversion 9\n"),
           // What only the current format has, in an older one.
           sealed("norvo-updater-journal 6\nstate reporting\nversion 9\n"),
           "norvo-updater-journal 5\nstate reported\nversion 9\n",
           "norvo-updater-journal 5\nstate finished\nversion 9\n",
           "norvo-updater-journal 5\nstate open\nversion 9\nmove =1 - a\n",
           "norvo-updater-journal 5\nstate open\nversion 9\npackage in place\n",
           "norvo-updater-journal 0\nstate open\nversion 9\n",
           "norvo-updater-journal 03\nstate open\nversion 9\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nmove 11 f1-2-3 a\n",
           "norvo-updater-journal 2\nstate open\nmove 11 a\n",
           "norvo-updater-journal 1\nstate open\nmove 1", "norvo-updater-journal 1\nmove 11 a\n",
           "norvo-updater-journal 2\nstate open\nversion 2\\q\n",
           "norvo-updater-journal 3\nstate unknown\nversion 9\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nmkdir 1\nmove 10 - a\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nmove 10 - a\nmkdir 0\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nmove 10 - a\nmkdir x\n",
           // More folders than the entry has above it: written again, a journal
           // would grow by a line for each.
           "norvo-updater-journal 3\nstate open\nversion 9\nmove 10 - a/b\nmkdir 2\n",
           "norvo-updater-journal 5\nstate open\nversion 9\nmove 10 - a\nmkdir 999999999\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nmove 21 - a\n",
           // After a sound header: fields not separated as written, and working
           // folders that are not the updater's own (a clean-up would remove them).
           "norvo-updater-journal 3\nstate open\nversion 9\nmove 11\ti:1 a\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nmove 11  i:1 a\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nmove 11 i:1\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nmove  11 i:1 a\n",
           "norvo-updater-journal 2\nstate open\nversion 9\nmove 11  a\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nbackup manager_data\nmove 11 i:1 a\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nbackup .updater_backup.2x\n",
           "norvo-updater-journal 3\nstate open\nversion 9\ndone ../x\nmove 11 i:1 a\n",
           "norvo-updater-journal 3\nstate open\nversion 9\ndone .updater_backup\n",
           "norvo-updater-journal 3\nstate open\nversion 9\nbackup .updater_backup.\n",
           "norvo-updater-journal 3\nstate open\nversion 9\ndone .updater_done.\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text));
    // The run's load says so, and leaves the journal where it is.
    const Path base = "/model";
    auto disk = std::make_shared<test::DiskModel>(base);
    disk->add_file(JOURNAL_FILE_NAME, text);
    auto loaded =
        UpdateTransaction::load({base, base / PACKAGE_FOLDER_NAME, base / JOURNAL_FILE_NAME,
                                 base / BACKUP_FOLDER_NAME, base / DONE_PACKAGE_NAME},
                                disk);
    EXPECT_FALSE(loaded);
    if (!loaded) {
      EXPECT_NE(loaded.failure().message.find("not readable"), std::string::npos);
    }
    EXPECT_TRUE(disk->exists(JOURNAL_FILE_NAME));
    EXPECT_EQ(disk->calls(), 0);
  }
}

// A journal as a run killed at its commit leaves it, then damaged on disk:
// cut at every byte (at each line's end, and within each line) or with any
// one bit flipped, it is refused whole, never read as an update in another
// state (fewer moves, another entry, "open" for "committed").
TEST(JournalText, EveryCutAndEveryBitFlipIsRefused) {
  const Path base = "/model";
  auto disk = std::make_shared<test::DiskModel>(base);
  for (const char *name : {"app.dll", "readme.txt", "data/config.ini"}) {
    disk->add_file(name, std::string("old ") + name);
    disk->add_file(std::string(PACKAGE_FOLDER_NAME) + "/" + name, std::string("new ") + name);
  }
  disk->add_file(std::string(PACKAGE_FOLDER_NAME) + "/plugins/new/plugin.dll", "new plugin");
  UpdateTransaction killed({base, base / PACKAGE_FOLDER_NAME, base / JOURNAL_FILE_NAME,
                            base / BACKUP_FOLDER_NAME, base / DONE_PACKAGE_NAME},
                           disk);
  const std::vector<std::string> entries{"app.dll", "readme.txt", "plugins/new/plugin.dll",
                                         "data/config.ini"};
  ASSERT_FALSE(killed.begin(entries, "2.0\nbeta"));
  for (std::size_t i = 0; i < entries.size(); ++i)
    ASSERT_FALSE(killed.apply(i));
  ASSERT_FALSE(killed.commit());
  const std::string journal = disk->files()[JOURNAL_FILE_NAME];
  const auto whole = parse(journal);
  ASSERT_TRUE(whole) << journal;
  ASSERT_EQ(whole->state, JournalState::committed);
  ASSERT_EQ(whole->moves.size(), entries.size());

  for (std::size_t size = 0; size < journal.size(); ++size)
    EXPECT_FALSE(parse(journal.substr(0, size)))
        << "cut to " << size << " bytes, after \"" << journal.substr(0, size) << "\"";
  for (std::size_t at = 0; at < journal.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string flipped = journal;
      flipped[at] = static_cast<char>(flipped[at] ^ (1 << bit));
      EXPECT_FALSE(parse(flipped)) << "bit " << bit << " of byte " << at << " flipped:\n"
                                   << flipped;
    }
  }
}

} // namespace

namespace {

// A later stage is written in the text of the open journal, in place: each
// is the text that the journal in that stage has, and the open text comes
// back byte for byte, with no room to grow.
TEST(JournalText, LaterStagesAreWrittenInPlaceAndTheOpenTextComesBack) {
  Journal journal;
  journal.version = "2.0\nbeta";
  journal.encoding = platform::TextEncoding::utf8;
  journal.backup = BACKUP_FOLDER_NAME;
  journal.done_package = DONE_PACKAGE_NAME;
  journal.moves.add("app.dll", "i:12-345-6789").movable = true;
  JournalMove &deep = journal.moves.add("new/deep/plugin.dll", "c:7-0123456789abcdef");
  deep.movable = true;
  deep.new_folders = 2;
  journal.moves.add("missing.dll");
  std::string text = journal_text(journal);
  const std::string open = text;
  const JournalEnds ends = journal_ends(text);
  const std::size_t room = text.capacity();
  for (const JournalState state : {JournalState::committed, JournalState::reporting,
                                   JournalState::reported, JournalState::finished}) {
    journal.state = state;
    journal.log_end =
        state == JournalState::reporting ? std::optional<std::uint64_t>(123456789) : std::nullopt;
    journal.package_in_place = state == JournalState::finished;
    rewrite_journal_text(text, journal);
    EXPECT_EQ(text, journal_text(journal));
    EXPECT_EQ(parse(text), journal);
  }
  restore_journal_ends(text, ends);
  EXPECT_EQ(text, open);
  EXPECT_EQ(text.capacity(), room);
}

} // namespace
