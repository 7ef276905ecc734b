// The whole run, as the updater's `main` makes it, its lock, log and manager
// real (the model opens the log as the real folder does), the files of its
// update on the disk model, whose calls throw where memory runs out: whatever
// stops the moves halfway is undone before the manager starts.

#include "disk_model.h"
#include "journal.h"
#include "norvo_manager_updater.h"
#include "support/forwarding_folder.h"
#include "support/records.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <optional>

namespace {

using test::Path;

constexpr int ENTRIES = 40;

struct ThrowCase {
  const char *call;
  int nth;
  const char *where;
  bool journaled; // whether the plan was on disk, with something to undo
};

TEST(UpdaterRun, AFailureBetweenTheFirstMoveAndTheCommitIsUndoneBeforeTheLaunch) {
  // Each entry replaces an installed file: two moves, the original aside
  // and the new file in.
  const ThrowCase cases[] = {
      {"create_file", 1, "as the plan is written", false},
      {"move_no_replace", 1, "at the first move", true},
      {"move_no_replace", 61, "after 30 of 40 entries", true},
      {"move_no_replace", 62, "between an original set aside and its new file", true},
      {"move_no_replace", 2 * ENTRIES, "at the last move", true},
      {"sync", 1, "at the commit", true},
  };
  for (const ThrowCase &c : cases) {
    SCOPED_TRACE(c.where);
    test::Installation installation;
    installation.install_manager();
    auto disk = std::make_shared<test::DiskModel>(installation.base());
    // The run looks for the manager's executable in the folder, the model;
    // the launch starts the real one.
    disk->add_file(MANAGER_FILE_NAME, "");
    const std::string package = PACKAGE_FOLDER_NAME;
    std::string list;
    for (int i = 0; i < ENTRIES; ++i) {
      const std::string name = "lib/file" + std::to_string(i) + ".dll";
      disk->add_file(name, "old " + std::to_string(i));
      list += name + "\n";
    }
    const auto before = disk->files();
    for (int i = 0; i < ENTRIES; ++i)
      disk->add_file(package + "/lib/file" + std::to_string(i) + ".dll",
                     "new " + std::to_string(i));
    disk->add_file(package + "/" + LIST_FILE_NAME, list);
    disk->add_file(package + "/" + VERSION_FILE_NAME, "3.0");
    // The N-th call of one kind throws std::bad_alloc, as an allocation that
    // finds no memory left would; every call after it goes through.
    auto seen = std::make_shared<int>(0);
    disk->fail_calls([c, seen](int, const std::string &call) {
      if (call == c.call && ++*seen == c.nth)
        throw std::bad_alloc();
      return false;
    });
    {
      test::WorkingDirectory in_installation(installation.base());
      NorvoManagerUpdater updater(installation.base(), disk);
      updater.run();
    }
    ASSERT_GE(*seen, c.nth) << "the call never came";

    const std::vector<std::string> messages = installation.messages();
    const auto failed = std::find(messages.begin(), messages.end(), test::UPDATING_FAILED);
    ASSERT_NE(failed, messages.end()) << installation.log();
    ASSERT_NE(failed + 1, messages.end());
    EXPECT_EQ(failed[1], "    system error: " + test::record(records::STEP_STOPPED, "the update",
                                                             records::OUT_OF_MEMORY.text()));
    EXPECT_EQ(test::contains(messages, test::RESTORED), c.journaled) << installation.log();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), test::LAUNCHED), 1);
    EXPECT_EQ(messages.back(), test::LAUNCHED);
    // Every original back, nothing of the update left but its package,
    // which a failed update removes.
    EXPECT_EQ(disk->files(), before);
    EXPECT_FALSE(disk->exists(JOURNAL_FILE_NAME));
    EXPECT_EQ(installation.manager_starts(1), 1);
  }
}

/// The installation folder, but the kept originals cannot be removed: as a
/// file held open or made immutable there would refuse it.
class KeptOriginalsStayFolder : public test::ForwardingFolder {
public:
  using ForwardingFolder::ForwardingFolder;
  platform::Failure remove_tree(const Path &relative) override {
    if (relative == BACKUP_FOLDER_NAME && exists(relative))
      return platform::SystemError{platform::ErrorKind::access_denied,
                                   "a failure made by the test"};
    return ForwardingFolder::remove_tree(relative);
  }
};

// The kept originals are removed after the launch; where that fails, the
// journal is what has the next run remove them, so it stays.
TEST(UpdaterRun, KeptOriginalsThatCannotBeRemovedKeepTheJournalForTheNextRun) {
  test::Installation installation;
  installation.install_manager();
  installation.write("app.dll", "old");
  installation.stage("app.dll\n", "3.0", {{"app.dll", "new"}});
  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater updater(installation.base(),
                                std::make_shared<KeptOriginalsStayFolder>(installation.base()));
    updater.run();
  }
  std::vector<std::string> messages = installation.messages();
  ASSERT_TRUE(test::contains(messages, test::LAUNCHED)) << installation.log();
  EXPECT_EQ(messages.back(), "    access denied: a failure made by the test") << installation.log();
  EXPECT_EQ(installation.read("app.dll"), "new");
  EXPECT_TRUE(installation.has(BACKUP_FOLDER_NAME));
  EXPECT_TRUE(installation.has(JOURNAL_FILE_NAME));

  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater(installation.base(), nullptr).run();
  }
  messages = installation.messages();
  EXPECT_FALSE(installation.has(BACKUP_FOLDER_NAME)) << installation.log();
  EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME)) << installation.log();
  EXPECT_EQ(installation.read("app.dll"), "new");
  EXPECT_EQ(installation.manager_starts(2), 2);
}

/// The installation folder, but the update's second file cannot be moved in,
/// and nothing can be moved back into the package: as a file that another
/// program holds, or made immutable, would refuse it.
class NothingBackIntoThePackageFolder : public test::ForwardingFolder {
public:
  using ForwardingFolder::ForwardingFolder;
  platform::Failure move_no_replace(const Path &from, const Path &to) override {
    return refused(from, to) ? made_failure() : ForwardingFolder::move_no_replace(from, to);
  }
  platform::Failure move_replace(const Path &from, const Path &to) override {
    return refused(from, to) ? made_failure() : ForwardingFolder::move_replace(from, to);
  }

private:
  static bool refused(const Path &from, const Path &to) {
    const Path package = PACKAGE_FOLDER_NAME;
    return from == package / "b.dll" || *to.begin() == package;
  }
  static platform::Failure made_failure() {
    return platform::SystemError{platform::ErrorKind::access_denied, "a failure made by the test"};
  }
};

// A failed update whose roll-back cannot finish keeps its package, which now
// holds the new files that went back; the next run finishes the roll-back
// from the journal, then applies the package.
TEST(UpdaterRun, ARollBackThatCannotFinishKeepsThePackageForTheNextRun) {
  test::Installation installation;
  installation.install_manager();
  installation.write("a.dll", "old a");
  installation.write("b.dll", "old b");
  installation.stage("a.dll\nb.dll\n", "3.0", {{"a.dll", "new a"}, {"b.dll", "new b"}});
  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater(installation.base(),
                        std::make_shared<NothingBackIntoThePackageFolder>(installation.base()))
        .run();
  }
  std::vector<std::string> messages = installation.messages();
  EXPECT_TRUE(test::contains(messages, test::UPDATING_FAILED)) << installation.log();
  EXPECT_FALSE(test::contains(messages, test::RESTORED)) << installation.log();
  EXPECT_TRUE(installation.has(JOURNAL_FILE_NAME));
  EXPECT_EQ(installation.read("files_to_update/b.dll"), "new b");
  EXPECT_TRUE(installation.has("files_to_update/files"));

  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater(installation.base(), nullptr).run();
  }
  messages = installation.messages();
  EXPECT_TRUE(test::contains(messages, test::RESTORED)) << installation.log();
  EXPECT_EQ(messages.back(), test::LAUNCHED);
  EXPECT_EQ(installation.read("a.dll"), "new a");
  EXPECT_EQ(installation.read("b.dll"), "new b");
  EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME));
  EXPECT_FALSE(installation.has(PACKAGE_FOLDER_NAME));
}

/// The installation folder, but the package folder is held, as a program
/// whose current folder it is holds it on Windows: it cannot be renamed, and
/// its removal takes what is in it but leaves the folder itself.
class HeldPackageFolder : public test::ForwardingFolder {
public:
  using ForwardingFolder::ForwardingFolder;
  platform::Failure move_no_replace(const Path &from, const Path &to) override {
    if (from == PACKAGE_FOLDER_NAME)
      return held();
    return ForwardingFolder::move_no_replace(from, to);
  }
  platform::Failure remove_tree(const Path &relative) override {
    if (relative != PACKAGE_FOLDER_NAME || !exists(relative))
      return ForwardingFolder::remove_tree(relative);
    std::vector<Path> names;
    for (const auto &entry : std::filesystem::directory_iterator(path() / relative))
      names.push_back(entry.path().filename());
    for (const Path &name : names)
      if (auto failure = ForwardingFolder::remove_tree(relative / name))
        return failure;
    return held();
  }

private:
  static platform::SystemError held() {
    return {platform::ErrorKind::sharing_violation, "a hold made by the test"};
  }
};

// A finished update whose package folder cannot be removed is reported once:
// the runs after it know that folder for its leftover (the journal says so),
// neither report the update again nor take the empty folder for a package
// without a list, and remove it once nothing holds it.
TEST(UpdaterRun, AFinishedPackageThatCannotBeRemovedIsReportedOnceAndRemovedLater) {
  test::Installation installation;
  installation.install_manager();
  installation.write("app.dll", "old");
  installation.stage("app.dll\n", "3.0", {{"app.dll", "new"}});
  auto run = [&](bool held) {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater(installation.base(),
                        held ? std::make_shared<HeldPackageFolder>(installation.base()) : nullptr)
        .run();
  };
  run(true);
  std::vector<std::string> messages = installation.messages();
  EXPECT_TRUE(test::contains(messages, test::updated_to("3.0"))) << installation.log();
  EXPECT_TRUE(test::contains(messages, test::REMOVING_FAILED)) << installation.log();
  EXPECT_TRUE(installation.has(PACKAGE_FOLDER_NAME));
  EXPECT_TRUE(installation.has(JOURNAL_FILE_NAME));
  const std::size_t first_run = messages.size();

  run(true);
  run(false);
  messages = installation.messages();
  const std::vector<std::string> later(messages.begin() + static_cast<std::ptrdiff_t>(first_run),
                                       messages.end());
  for (const std::string &line : later) {
    EXPECT_EQ(line.find("updated to"), std::string::npos) << installation.log();
    EXPECT_EQ(line.find("interrupted update"), std::string::npos) << installation.log();
    EXPECT_EQ(line.find(test::record(records::LIST_MISSING)), std::string::npos)
        << installation.log();
    EXPECT_EQ(line.find(test::UPDATING_FAILED), std::string::npos) << installation.log();
  }
  EXPECT_EQ(std::count(later.begin(), later.end(), test::LAUNCHED), 2);
  // The held run says again what it could not remove; the last one, nothing.
  EXPECT_EQ(std::count(later.begin(), later.end(), test::REMOVING_FAILED), 1) << installation.log();
  EXPECT_FALSE(installation.has(PACKAGE_FOLDER_NAME));
  EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME));
  EXPECT_FALSE(installation.has(BACKUP_FOLDER_NAME));
  EXPECT_EQ(installation.read("app.dll"), "new");
}

// The manager then stages a newer package in that folder, list and all: that
// is no leftover of the finished update, and the next run applies it.
TEST(UpdaterRun, APackageStagedWhereAFinishedOneWasHeldIsApplied) {
  test::Installation installation;
  installation.install_manager();
  installation.write("app.dll", "old");
  installation.stage("app.dll\n", "3.0", {{"app.dll", "new"}});
  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater(installation.base(),
                        std::make_shared<HeldPackageFolder>(installation.base()))
        .run();
  }
  ASSERT_TRUE(installation.has(JOURNAL_FILE_NAME)) << installation.log();
  installation.stage("b.dll\n", "4.0", {{"b.dll", "new b"}});
  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater(installation.base(), nullptr).run();
  }
  EXPECT_TRUE(test::contains(installation.messages(), test::updated_to("4.0")))
      << installation.log();
  EXPECT_EQ(installation.read("b.dll"), "new b");
  EXPECT_EQ(installation.read("app.dll"), "new");
  EXPECT_FALSE(installation.has(PACKAGE_FOLDER_NAME));
  EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME));
}

} // namespace

namespace {

/// The installation folder, where every change fails from the first
/// journal write after the success record reached the log: as memory gone
/// for good, or a run killed, right after that record.
class NothingChangesAfterTheRecord : public test::ForwardingFolder {
public:
  NothingChangesAfterTheRecord(const Path &base, std::string record)
      : ForwardingFolder(base), base_(base), record_(std::move(record)) {}

  platform::Failure create_file(const Path &relative, std::string_view contents,
                                Contents reach) override {
    if (!failing_ && relative.native().rfind(Path(JOURNAL_FILE_NAME).native(), 0) == 0)
      failing_ = test::read_file(base_ / LOG_FILE_NAME).find(record_) != std::string::npos;
    return failing_ ? made_failure() : ForwardingFolder::create_file(relative, contents, reach);
  }
  platform::Failure move_no_replace(const Path &from, const Path &to) override {
    return failing_ ? made_failure() : ForwardingFolder::move_no_replace(from, to);
  }
  platform::Failure remove_entry(const Path &relative) override {
    return failing_ ? made_failure() : ForwardingFolder::remove_entry(relative);
  }
  platform::Failure remove_tree(const Path &relative) override {
    return failing_ ? made_failure() : ForwardingFolder::remove_tree(relative);
  }

private:
  static platform::Failure made_failure() {
    return platform::SystemError{platform::ErrorKind::access_denied, "a failure made by the test"};
  }
  Path base_;
  std::string record_;
  bool failing_ = false;
};

} // namespace

// A run that writes the success record and can change nothing after it
// leaves its journal short of "reported": the next run writes the record
// only when the log does not have it (here cut back to its size before the
// record, as a power cut may leave it), whatever another program wrote to
// the log since, and where that much moves the log aside.
TEST(UpdaterRun, AnUpdateIsReportedOnceWhateverEndsTheRunAfterItsRecord) {
  struct Case {
    const char *name;
    bool record_lost;
    std::size_t written_since; ///< bytes that another program adds to the log
  };
  for (const Case &c :
       {Case{"the record in the log", false, 0}, Case{"the record lost from the log", true, 0},
        Case{"the record lost, another program's line since", true, 40},
        Case{"the record in a log moved aside", false, std::size_t{1} << 20}}) {
    SCOPED_TRACE(c.name);
    const bool record_lost = c.record_lost;
    test::Installation installation;
    installation.install_manager();
    installation.write("app.dll", "old");
    installation.stage("app.dll\n", "3.0", {{"app.dll", "new"}});
    const std::string updated = test::updated_to("3.0");
    {
      test::WorkingDirectory in_installation(installation.base());
      NorvoManagerUpdater(installation.base(), std::make_shared<NothingChangesAfterTheRecord>(
                                                   installation.base(), updated))
          .run();
    }
    ASSERT_TRUE(test::contains(installation.messages(), updated)) << installation.log();
    ASSERT_TRUE(installation.has(JOURNAL_FILE_NAME));
    if (record_lost) {
      const auto journal = parse_journal(installation.read(JOURNAL_FILE_NAME), BACKUP_FOLDER_NAME,
                                         DONE_PACKAGE_NAME);
      ASSERT_TRUE(journal && journal->log_end);
      std::filesystem::resize_file(installation.base() / LOG_FILE_NAME, *journal->log_end);
    }
    if (c.written_since != 0)
      installation.write(LOG_FILE_NAME, installation.read(LOG_FILE_NAME) +
                                            std::string(c.written_since - 1, 'x') + "\n");
    {
      test::WorkingDirectory in_installation(installation.base());
      NorvoManagerUpdater(installation.base(), nullptr).run();
    }
    const std::string older = installation.has(OLDER_LOG_FILE_NAME)
                                  ? installation.read(OLDER_LOG_FILE_NAME)
                                  : std::string();
    const std::vector<std::string> messages = test::messages_of(older + installation.log());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), updated), 1) << installation.log();
    EXPECT_EQ(installation.has(OLDER_LOG_FILE_NAME), c.written_since > (std::size_t{1} << 19));
    EXPECT_EQ(installation.read("app.dll"), "new");
    EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME)) << installation.log();
    EXPECT_FALSE(installation.has(BACKUP_FOLDER_NAME));
  }
}

// A failed update rolled back whole, whose folder of kept originals cannot
// be removed (held), says that it is restored and that the folder stays;
// the next run removes the folder and says nothing of a restore that fails.
TEST(UpdaterRun, ARollBackWholeButForItsHeldFolderIsRecordedRestored) {
  test::Installation installation;
  installation.install_manager();
  installation.write("a.dll", "old a");
  installation.write("b.dll", "old b");
  installation.stage("a.dll\nb.dll\nc.dll\n", "3.0", {{"a.dll", "new a"}, {"b.dll", "new b"}});
  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater(installation.base(),
                        std::make_shared<KeptOriginalsStayFolder>(installation.base()))
        .run();
  }
  std::vector<std::string> messages = installation.messages();
  EXPECT_TRUE(test::contains(messages, test::RESTORED)) << installation.log();
  EXPECT_TRUE(test::contains(messages, test::record(records::KEPT_ORIGINALS_LEFT)))
      << installation.log();
  EXPECT_FALSE(test::contains(messages, test::record(records::RESTORE_FAILED)))
      << installation.log();
  EXPECT_TRUE(test::contains(messages, test::LAUNCHED)) << installation.log();
  EXPECT_EQ(installation.read("a.dll"), "old a");
  EXPECT_EQ(installation.read("b.dll"), "old b");
  EXPECT_TRUE(installation.has(BACKUP_FOLDER_NAME));

  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater(installation.base(), nullptr).run();
  }
  // The next run removes what is left without a word of an interrupted
  // update: nothing was interrupted.
  const std::vector<std::string> before = messages;
  messages = installation.messages();
  EXPECT_FALSE(installation.has(BACKUP_FOLDER_NAME)) << installation.log();
  EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME)) << installation.log();
  const std::vector<std::string> next(messages.begin() + static_cast<std::ptrdiff_t>(before.size()),
                                      messages.end());
  EXPECT_FALSE(test::contains(next, test::record(records::INTERRUPTED_OPEN))) << installation.log();
  EXPECT_FALSE(test::contains(next, test::RESTORED)) << installation.log();
  EXPECT_EQ(next.back(), test::LAUNCHED) << installation.log();
  EXPECT_FALSE(test::contains(messages, test::record(records::RESTORE_FAILED)))
      << installation.log();
  EXPECT_EQ(installation.read("a.dll"), "old a");
  EXPECT_EQ(installation.read("b.dll"), "old b");
}

// An older journal has no end line. Cut short after its fourth move, as
// storage that loses a file's tail leaves it, over an update of ten whose
// originals are all kept: the run puts back and removes nothing, holds the
// manager back and says why. Whole, with files that Explorer leaves in any
// folder among the kept originals: those are no sign of a lost entry, and
// the update is undone as ever.
TEST(UpdaterRun, AnOlderJournalThatDoesNotNameEveryKeptOriginalIsNotActedOn) {
  for (const bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole, with Explorer's files" : "cut short");
    test::Installation installation;
    installation.install_manager();
    std::string journal = "norvo-updater-journal 5\nstate open\nversion 3.0\n"
                          "backup .updater_backup\ndone .updater_done\n";
    const std::string kept = std::string(BACKUP_FOLDER_NAME) + "/0/";
    for (int i = 0; i < 10; ++i) {
      const std::string name = "f" + std::to_string(i) + ".dll";
      installation.write(name, "new");
      installation.write(kept + std::to_string(i), "old");
      if (whole || i < 4)
        journal += "move 11 - " + name + "\n";
    }
    if (whole) {
      installation.write(std::string(BACKUP_FOLDER_NAME) + "/Thumbs.db", "");
      installation.write(kept + "desktop.ini", "");
    }
    installation.write(JOURNAL_FILE_NAME, journal);
    const auto before = installation.files();
    {
      test::WorkingDirectory in_installation(installation.base());
      NorvoManagerUpdater(installation.base(), nullptr).run();
    }
    const std::vector<std::string> messages = installation.messages();
    EXPECT_EQ(test::contains(messages, test::record(records::JOURNAL_UNREADABLE)), !whole)
        << installation.log();
    EXPECT_EQ(test::contains(messages, test::RESTORED), whole) << installation.log();
    EXPECT_EQ(test::contains(messages, test::LAUNCHED), whole) << installation.log();
    if (whole) {
      EXPECT_EQ(installation.read("f9.dll"), "old");
    } else {
      EXPECT_EQ(installation.files(), before) << installation.log();
      EXPECT_EQ(installation.manager_starts(0), 0);
    }
  }
}

// What another program left at the journal's temporary name is passed by:
// a folder with a file in it, or a file that cannot be removed. The update
// goes on, and what was there stays.
TEST(UpdaterRun, WhatStandsAtTheJournalsTemporaryNameIsPassedBy) {
  const std::string temporary = std::string(JOURNAL_FILE_NAME) + ".tmp";
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder" : "a file that cannot be removed");
    test::Installation installation;
    installation.install_manager();
    installation.write("app.dll", "old");
    const std::string theirs = folder ? temporary + "/theirs.txt" : temporary;
    installation.write(theirs, "theirs");
    std::optional<test::ReplaceBlocker> blocker;
    if (!folder) {
      blocker.emplace(installation.at(theirs));
      if (!blocker->active())
        continue;
    }
    installation.stage("app.dll\n", "3.0", {{"app.dll", "new"}});
    {
      test::WorkingDirectory in_installation(installation.base());
      NorvoManagerUpdater(installation.base(), nullptr).run();
    }
    if (blocker)
      blocker->release();
    EXPECT_TRUE(test::contains(installation.messages(), test::updated_to("3.0")))
        << installation.log();
    EXPECT_EQ(installation.read("app.dll"), "new");
    EXPECT_EQ(installation.read(theirs), "theirs");
    EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME));
  }
}
