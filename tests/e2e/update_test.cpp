// Whole updates: the moves, their failures and the way back, the clean-up,
// and runs that are killed halfway.

#include "norvo_manager_updater.h"
#include "support/path_checks.h"
#include "support/records.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <thread>

namespace {

using test::contains;
using test::LAUNCHED;
using test::RESTORED;
using test::UPDATING_FAILED;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

/// The messages from the first move on (the banner and the checks cut off).
Lines update_messages(const test::Installation &installation) {
  Lines messages = installation.messages();
  auto first =
      std::find(messages.begin(), messages.end(), test::record(records::EXECUTABLE_CHECKED));
  return first == messages.end() ? messages : Lines(first + 1, messages.end());
}

struct UpdateFixture : ::testing::Test {
  test::Installation installation;
  void SetUp() override {
    installation.install_manager();
    installation.write(".need_reboot", "");
  }
  /// The package gone, the marker gone, no working file of the updater left,
  /// the manager started.
  void expect_cleaned_up_and_started() {
    EXPECT_FALSE(installation.has("files_to_update"));
    EXPECT_FALSE(installation.has(".need_reboot"));
    EXPECT_FALSE(installation.has(".updater_journal"));
    EXPECT_FALSE(installation.has(".updater_backup"));
    EXPECT_EQ(installation.messages().back(), LAUNCHED);
    EXPECT_EQ(installation.manager_starts(1), 1);
  }
};

TEST_F(UpdateFixture, MovesEveryListedFileIntoPlace) {
  installation.write("app.dll", "old app");
  installation.write("keep.txt", "untouched");
  installation.stage("app.dll\r\nplugins/new/tool.dll\r\nnotes.txt \r\n", "2.1.0\n",
                     {{"app.dll", "new app"},
                      {"plugins/new/tool.dll", "new tool"},
                      {"notes.txt ", "trailing blank"},
                      {"unlisted.txt", "stays in the package"}});
  EXPECT_EQ(installation.run(), 0);
  // Moved folder by folder: the installation folder's own entries first.
  EXPECT_EQ(update_messages(installation), (Lines{test::moved("app.dll"), test::moved("notes.txt "),
                                                  test::moved("plugins/new/tool.dll"),
                                                  test::record_start(records::UPDATED) + "2.1.0",
                                                  test::record_end(records::UPDATED), LAUNCHED}));
  EXPECT_EQ(installation.read("app.dll"), "new app");
  EXPECT_EQ(installation.read("plugins/new/tool.dll"), "new tool");
  EXPECT_EQ(installation.read("notes.txt "), "trailing blank");
  EXPECT_EQ(installation.read("keep.txt"), "untouched");
  EXPECT_FALSE(installation.has("unlisted.txt"));
  expect_cleaned_up_and_started();
}

TEST(Update, ReportsTheVersionAsNewWhenItIsEmptyOrMissing) {
  for (bool missing : {false, true}) {
    test::Installation installation;
    installation.install_manager();
    installation.stage("a.txt\n", "", {{"a.txt", "a"}});
    if (missing)
      std::filesystem::remove(installation.at("files_to_update/version"));
    EXPECT_EQ(installation.run(), 0);
    Lines messages = update_messages(installation);
    EXPECT_TRUE(contains(messages, test::updated_to("new"))) << missing;
    EXPECT_EQ(missing, std::any_of(messages.begin(), messages.end(), [](const std::string &m) {
                return m.rfind(test::record_start(records::VERSION_UNREADABLE), 0) == 0;
              }));
    EXPECT_EQ(installation.read("a.txt"), "a");
  }
}

TEST_F(UpdateFixture, AnEmptyListStillReportsTheUpdate) {
  installation.stage("\r\n\n", "3.0", {});
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(update_messages(installation), (Lines{test::updated_to("3.0"), LAUNCHED}));
  expect_cleaned_up_and_started();
}

TEST_F(UpdateFixture, WithoutARebootMarkerOnlyThePackageGoes) {
  std::filesystem::remove(installation.at(".need_reboot"));
  installation.stage("a.txt\n", "3.0", {{"a.txt", "a"}});
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.read("a.txt"), "a");
  expect_cleaned_up_and_started();
}

// A failed entry undoes the whole update: the installation is left byte for
// byte as it was, the folders that the update made gone, and the package
// still goes, as a failed update always did.
TEST_F(UpdateFixture, AFailureAtTheLastOfFiveEntriesRestoresEverything) {
  for (int i = 1; i <= 5; ++i)
    installation.write("file" + std::to_string(i) + ".dll", "old " + std::to_string(i));
  installation.write("sub/existing.txt", "old");
  const Files before = installation.files();
  installation.stage("file1.dll\nnew/dir/file2.dll\nfile3.dll\nfile4.dll\nsub/existing.txt\n",
                     "2.0",
                     {{"file1.dll", "new 1"},
                      {"new/dir/file2.dll", "new 2"},
                      {"file3.dll", "new 3"},
                      {"file4.dll", "new 4"},
                      {"sub/existing.txt", "new"}});
  // Moved folder by folder, "sub/existing.txt" is the last.
  test::ReplaceBlocker blocker(installation.at("sub/existing.txt"));
  if (!blocker.active())
    GTEST_SKIP() << "this system cannot make a file refuse to be replaced";
  EXPECT_EQ(installation.run(), 0);

  Lines messages = update_messages(installation);
  ASSERT_EQ(messages.size(), 8U) << installation.log();
  EXPECT_EQ(Lines(messages.begin(), messages.begin() + 5),
            (Lines{test::moved("file1.dll"), test::moved("file3.dll"), test::moved("file4.dll"),
                   test::moved("new/dir/file2.dll"), UPDATING_FAILED}));
  EXPECT_NE(messages[5].find("existing.txt"), std::string::npos) << messages[5];
  if (test::on_windows()) {
    // Held for longer than the retries wait: the details say by whom.
    EXPECT_TRUE(messages[5].find("It is held by ") != std::string::npos ||
                messages[5].find("The system could not tell which process holds it.") !=
                    std::string::npos)
        << messages[5];
  }
  EXPECT_EQ(messages[6], RESTORED);
  EXPECT_FALSE(contains(messages, test::updated_to("2.0")));
  Files after = installation.files();
  after.erase(".need_reboot");
  Files expected = before;
  expected.erase(".need_reboot");
  EXPECT_EQ(after, expected);
  expect_cleaned_up_and_started();
}

// A list interleaved over folders (one written from a set, or sorted by file
// name) is moved folder by folder, the folders in the order of their names
// and the entries of each as listed: it ends in the same installation, and
// the log names every move once, as it is made. A move refused halfway
// undoes every one made before it, in whichever folder, and the folders that
// the update made.
TEST(Update, AListInterleavedOverFoldersIsMovedFolderByFolder) {
  const char *const folders[] = {"a/new", "d0", "d1"}; // "a/new" is not installed
  Files staged;
  std::string list;
  Lines moved; // in the order that the moves are made
  for (int i = 0; i < 12; ++i) {
    const std::string entry = std::string(folders[i % 3]) + "/f" + std::to_string(i) + ".dll";
    staged[entry] = "new " + std::to_string(i);
    list += entry + "\r\n";
  }
  for (const char *folder : folders)
    for (int i = 0; i < 12; ++i)
      if (folders[i % 3] == folder)
        moved.push_back(test::moved(std::string(folder) + "/f" + std::to_string(i) + ".dll"));
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the eleventh move refused" : "every move made");
    test::Installation installation;
    installation.install_manager();
    installation.write(".need_reboot", "");
    for (int i = 2; i < 12; i += 2)
      if (i % 3 != 0)
        installation.write(std::string(folders[i % 3]) + "/f" + std::to_string(i) + ".dll",
                           "old " + std::to_string(i));
    Files before = installation.files();
    before.erase(".need_reboot");
    installation.stage(list, "2.0", staged);
    // "d1/f8.dll", an installed file, is the eleventh to move.
    std::optional<test::ReplaceBlocker> blocker;
    if (refused && !blocker.emplace(installation.at("d1/f8.dll")).active())
      GTEST_SKIP() << "this system cannot make a file refuse to be replaced";
    EXPECT_EQ(installation.run(), 0);

    Lines messages = update_messages(installation);
    if (!refused) {
      Lines expected = moved;
      expected.insert(expected.end(), {test::updated_to("2.0"), LAUNCHED});
      EXPECT_EQ(messages, expected);
      for (const auto &[entry, contents] : staged)
        EXPECT_EQ(installation.read(entry), contents) << entry;
      continue;
    }
    ASSERT_EQ(messages.size(), 14U) << installation.log();
    EXPECT_EQ(Lines(messages.begin(), messages.begin() + 10),
              Lines(moved.begin(), moved.begin() + 10));
    EXPECT_EQ(messages[10], UPDATING_FAILED);
    EXPECT_NE(messages[11].find("f8.dll"), std::string::npos) << messages[11];
    EXPECT_EQ(messages[12], RESTORED);
    Files after = installation.files();
    after.erase(".need_reboot");
    EXPECT_EQ(after, before);
  }
}

// A scanner that opens a new file of the package for a moment only delays the
// update.
TEST_F(UpdateFixture, APackageFileHeldForAMomentIsWaitedFor) {
  if (!test::on_windows())
    GTEST_SKIP() << "only Windows refuses to move a file that is open";
  installation.write("app.dll", "old");
  installation.stage("app.dll\nb.txt\n", "2.0", {{"app.dll", "new"}, {"b.txt", "b"}});
  test::ReplaceBlocker blocker(installation.at("files_to_update/app.dll"));
  ASSERT_TRUE(blocker.active());
  std::thread scanner([&blocker] {
    std::this_thread::sleep_for(3s);
    blocker.release();
  });
  const int status = installation.run();
  scanner.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(update_messages(installation), (Lines{test::moved("app.dll"), test::moved("b.txt"),
                                                  test::updated_to("2.0"), LAUNCHED}))
      << installation.log();
  EXPECT_EQ(installation.read("app.dll"), "new");
  expect_cleaned_up_and_started();
}

// Files held one after another, each for less than one operation's retries
// wait, are waited for only until the run's waiting adds up to its bound:
// the fourth hold is met when the first three have spent most of it, and
// fails the update although it would end within one operation's bound.
TEST_F(UpdateFixture, HoldsOneAfterAnotherAreWaitedForOnlyUntilTheRunsBoundIsSpent) {
  if (!test::on_windows())
    GTEST_SKIP() << "only Windows refuses to move a file that is open";
  // An operation waits for about 10 s at most, a run for about 30 s in all:
  // 3 holds of 8 s leave about 6 s for the fourth, which lasts 8 s too.
  constexpr auto HOLD = 8s;
  constexpr int FILES = 4;
  std::string list;
  Files package;
  std::vector<std::unique_ptr<test::ReplaceBlocker>> blockers;
  for (int i = 1; i <= FILES; ++i) {
    const std::string name = "held" + std::to_string(i) + ".dll";
    list += name + "\n";
    package[name] = "new " + std::to_string(i);
  }
  installation.stage(list, "2.0", package);
  for (int i = 1; i <= FILES; ++i) {
    blockers.push_back(std::make_unique<test::ReplaceBlocker>(
        installation.at("files_to_update/held" + std::to_string(i) + ".dll")));
    ASSERT_TRUE(blockers.back()->active());
  }

  test::Child updater(test::updater_program(), {}, installation.base(),
                      installation.base().parent_path() / "console.txt");
  // Each file is let go HOLD after the run has reached it: the first at the
  // banner, each later one once the file before it is moved.
  std::string reached = test::BANNER;
  for (int i = 1; i <= FILES; ++i) {
    while (!contains(installation.messages(), reached) && updater.running())
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(HOLD);
    blockers[static_cast<std::size_t>(i - 1)]->release();
    reached = test::moved("held" + std::to_string(i) + ".dll");
  }
  EXPECT_EQ(updater.wait(test::scaled(60s)), 0);

  Lines messages = update_messages(installation);
  ASSERT_GE(messages.size(), 7U) << installation.log();
  EXPECT_EQ(messages[0], test::moved("held1.dll"));
  EXPECT_EQ(messages[1], test::moved("held2.dll"));
  EXPECT_EQ(messages[2], test::moved("held3.dll"));
  EXPECT_EQ(messages[3], UPDATING_FAILED);
  EXPECT_NE(messages[4].find("held4.dll"), std::string::npos) << messages[4];
  EXPECT_EQ(messages[5], RESTORED);
  // The package goes as after any failed update, but for the file still held
  // then, which the spent bound no longer waits for.
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_FALSE(installation.has("held1.dll"));
  EXPECT_FALSE(installation.has("held4.dll"));
}

// A list saved as UTF-8 with its byte order mark: names beyond the system's
// code page land as they are named.
TEST_F(UpdateFixture, AUtf8ListWithAByteOrderMarkNamesFilesInAnyScript) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::vector<std::string> names{
      "caf\xC3\xA9.txt",                                                       // café.txt
      "\xD0\xBF\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0/\xE6\x97\xA5\xE6\x9C\xAC.dll", // папка/日本.dll
      "plain.txt"};
  auto at = [&](const std::string &relative) {
    return installation.base() / std::filesystem::u8path(relative);
  };
  test::write_file(at("caf\xC3\xA9.txt"), "old");
  std::string list = bom;
  for (const std::string &name : names) {
    list += name + "\r\n";
    test::write_file(at("files_to_update/" + name), "new " + name);
  }
  installation.stage(list, bom + "2.0", {});
  EXPECT_EQ(installation.run(), 0);
  for (const std::string &name : names)
    EXPECT_EQ(test::read_file(at(name)), "new " + name) << installation.log();
  Lines messages = update_messages(installation);
  EXPECT_EQ(messages.size(), names.size() + 2) << installation.log();
  EXPECT_TRUE(contains(messages, test::moved("plain.txt"))) << installation.log();
  EXPECT_TRUE(contains(messages, test::updated_to("2.0"))) << installation.log();
  expect_cleaned_up_and_started();
}

TEST_F(UpdateFixture, FailedEntriesAreUndoneWithAClearRecord) {
  struct Case {
    const char *name;
    std::string list;
    Files package;
    Files installed_before;
    std::string detail; // a piece of the error's details
  };
  const Case cases[] = {
      {"a listed file missing from the package",
       "a.txt\nmissing.dll\n",
       {{"a.txt", "new"}},
       {},
       "missing.dll"},
      {"an entry that climbs out",
       "a.txt\n../outside.txt\n",
       {{"a.txt", "new"}, {"../outside.txt", "x"}},
       {},
       "\"..\""},
      {"an entry that climbs out of a sub-folder",
       "a.txt\nsub/../../outside.txt\n",
       {{"a.txt", "new"}},
       {},
       "\"..\""},
      {"an absolute entry",
       "a.txt\n" +
           (test::on_windows()
                ? std::string("C:\\outside.txt")
                : (std::filesystem::temp_directory_path() / "outside.txt").string()) +
           "\n",
       {{"a.txt", "new"}},
       {},
       test::record(records::NOT_RELATIVE)},
      {"a destination whose parent is a file",
       "a.txt\nplain/b.txt\n",
       {{"a.txt", "new"}, {"plain/b.txt", "new b"}},
       {{"plain", "a file"}},
       "plain"},
      {"a folder entry over an installed folder",
       "a.txt\nplugins\n",
       {{"a.txt", "new"}, {"plugins/x.dll", "new x"}},
       {{"plugins/y.dll", "old y"}},
       "plugins"},
      {"a folder entry after an entry inside it",
       "a.txt\nplugins/a.dll\nplugins\n",
       {{"a.txt", "new"}, {"plugins/a.dll", "new a"}},
       {{"plugins/a.dll", "old a"}, {"plugins/user.cfg", "mine"}},
       test::record(records::HOLDS_EARLIER)},
      {"an entry inside an earlier folder entry",
       "a.txt\nplugins\nplugins/b.dll\n",
       {{"a.txt", "new"}, {"plugins/a.dll", "new a"}, {"plugins/b.dll", "new b"}},
       {},
       "inside the earlier entry"},
      {"a folder entry listed again with a separator at its end: the same entry",
       "a.txt\nplugins\nplugins/\n",
       {{"a.txt", "new"}, {"plugins/x.dll", "new x"}},
       {},
       "listed twice"},
      {"an entry listed twice",
       "a.txt\nb.txt\na.txt\n",
       {{"a.txt", "new"}, {"b.txt", "b"}},
       {{"b.txt", "old b"}},
       "listed twice"},
      {"the updater's own log",
       "a.txt\nupdater.log\n",
       {{"a.txt", "new"}, {"updater.log", "x"}},
       {},
       "working file"},
      {"the package itself", "a.txt\nfiles_to_update/x\n", {{"a.txt", "new"}}, {}, "working file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::Installation installation;
    installation.install_manager();
    installation.write("a.txt", "old");
    for (const auto &[relative, contents] : c.installed_before)
      installation.write(relative, contents);
    const Files before = installation.files();
    installation.stage(c.list, "2.0", {});
    for (const auto &[relative, contents] : c.package)
      if (relative.rfind("..", 0) != 0)
        installation.write("files_to_update/" + relative, contents);

    const std::string log_before = installation.has("updater.log") ? installation.log() : "";
    EXPECT_EQ(installation.run(), 0);
    Lines messages = update_messages(installation);
    auto failed = std::find(messages.begin(), messages.end(), UPDATING_FAILED);
    ASSERT_LE(failed - messages.begin() + 3, static_cast<long>(messages.size()))
        << installation.log();
    EXPECT_EQ(messages[0], test::moved("a.txt"));
    EXPECT_NE(failed[1].find(c.detail), std::string::npos) << failed[1];
    EXPECT_EQ(failed[2], RESTORED);
    EXPECT_EQ(installation.log().rfind(log_before, 0), 0U) << "the log lost its start";
    EXPECT_EQ(installation.files(), before);
    EXPECT_EQ(installation.manager_starts(1), 1);
    Files outside = test::snapshot(installation.base().parent_path());
    for (auto it = outside.begin(); it != outside.end();)
      it = it->first.rfind(installation.base().filename().string(), 0) == 0 ||
                   it->first == "console.txt"
               ? outside.erase(it)
               : std::next(it);
    for (auto &it : outside)
      ADD_FAILURE() << "written outside the installation: " << it.first;
    EXPECT_FALSE(test::exists(std::filesystem::temp_directory_path() / "outside.txt"));
  }
}

// A link on an entry's way would take the move, and the kept original, to
// wherever it points.
TEST_F(UpdateFixture, EntriesThroughALinkAreRefused) {
  const test::Path outside = installation.base().parent_path() / "outside";
  test::write_file(outside / "f", "not the installation's");
  std::error_code error;
  std::filesystem::create_directory_symlink(outside, installation.at("ext"), error);
  if (error || !test::is_link(installation.at("ext")))
    GTEST_SKIP() << "this system makes no links here";
  installation.write("a.txt", "old");
  installation.stage("a.txt\next/f\n", "2.0", {{"a.txt", "new"}, {"ext/f", "new f"}});
  EXPECT_EQ(installation.run(), 0);
  Lines messages = update_messages(installation);
  ASSERT_GE(messages.size(), 3U) << installation.log();
  EXPECT_EQ(messages[1], UPDATING_FAILED);
  EXPECT_NE(messages[2].find("link"), std::string::npos) << messages[2];
  EXPECT_EQ(test::read_file(outside / "f"), "not the installation's");
  EXPECT_EQ(installation.read("a.txt"), "old");
}

// Kept originals left by an update that was done belong to nobody: a new
// update must never take them for its own and put them back.
TEST_F(UpdateFixture, OriginalsLeftFromAnEarlierUpdateAreNeverPutBack) {
  installation.write("app.dll", "current");
  installation.write(".updater_backup/0", "ancient");
  installation.write(".updater_backup/app.dll", "ancient");
  installation.stage("app.dll\nmissing.dll\n", "2.0", {{"app.dll", "new"}});
  EXPECT_EQ(installation.run(), 0);
  EXPECT_TRUE(contains(update_messages(installation), RESTORED)) << installation.log();
  EXPECT_EQ(installation.read("app.dll"), "current");
  expect_cleaned_up_and_started();
}

TEST_F(UpdateFixture, AFolderEntryMovesWholeWhenNothingIsThere) {
  installation.stage("plugins\n", "2.0", {{"plugins/a.dll", "a"}, {"plugins/sub/b.dll", "b"}});
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.read("plugins/a.dll"), "a");
  EXPECT_EQ(installation.read("plugins/sub/b.dll"), "b");
  expect_cleaned_up_and_started();
}

TEST_F(UpdateFixture, AnUnreadableListFailsTheUpdateButNotTheRun) {
  installation.write("a.txt", "old");
  installation.write("files_to_update/a.txt", "new");
  std::filesystem::create_directories(installation.at("files_to_update/files"));
  EXPECT_EQ(installation.run(), 0);
  Lines messages = update_messages(installation);
  ASSERT_EQ(messages.size(), 3U) << installation.log();
  EXPECT_EQ(messages[0], UPDATING_FAILED);
  EXPECT_NE(messages[1].find("files"), std::string::npos);
  EXPECT_EQ(installation.read("a.txt"), "old");
  expect_cleaned_up_and_started();
}

// A clean-up that fails is reported, and what it leaves behind never stops
// a later update; the reboot marker goes whatever it is. What is left of the
// package goes after the manager's start, which it never delays.
TEST_F(UpdateFixture, AFailedCleanUpIsReportedAndNeverStopsALaterUpdate) {
  std::filesystem::remove(installation.at(".need_reboot"));
  installation.write(".need_reboot/inside.txt", "a marker that is a folder");
  installation.stage("a.txt\n", "2.0", {{"a.txt", "new"}, {"held/held.txt", "cannot go"}});
  test::ReplaceBlocker blocker(installation.at("files_to_update/held/held.txt"));
  if (!blocker.active())
    GTEST_SKIP() << "this system cannot make a file refuse to be removed";
  EXPECT_EQ(installation.run(), 0);
  Lines messages = update_messages(installation);
  EXPECT_TRUE(contains(messages, test::updated_to("2.0")));
  const auto launched = std::find(messages.begin(), messages.end(), LAUNCHED);
  EXPECT_NE(launched, messages.end()) << installation.log();
  EXPECT_TRUE(contains(Lines(launched, messages.end()), test::REMOVING_FAILED))
      << installation.log();
  EXPECT_EQ(installation.read("a.txt"), "new");
  EXPECT_FALSE(installation.has(".need_reboot"));
  EXPECT_EQ(installation.manager_starts(1), 1);

  // The next package is applied, not taken for what is left of this one,
  // even while it is being staged.
  installation.write("files_to_update/a.txt", "newer");
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.read("files_to_update/a.txt"), "newer") << installation.log();
  installation.stage("a.txt\n", "3.0", {{"a.txt", "newer"}});
  EXPECT_EQ(installation.run(), 0);
  messages = installation.messages();
  EXPECT_TRUE(contains(messages, test::updated_to("3.0"))) << installation.log();
  EXPECT_FALSE(contains(update_messages(installation), UPDATING_FAILED));
  EXPECT_EQ(installation.read("a.txt"), "newer");
  EXPECT_FALSE(installation.has("files_to_update"));
}

// A package file that is a second name of the installed file it replaces (a
// staging tool that links unchanged files) is that file: it is found in place
// as the update is planned, and nothing of it moves, so an update that fails,
// or one killed halfway, is undone whole, and one that goes through is done.
TEST_F(UpdateFixture, APackageFileThatIsTheInstalledFileItselfIsInPlace) {
  struct Case {
    const char *name;
    std::string list;
    int killed_after; // moves made by a run killed before the updater runs; -1: none
    bool restored, updated;
  };
  const Case cases[] = {
      {"an update", "a.txt\nc.txt\nd.txt\n", -1, false, true},
      {"a failing update", "a.txt\nc.txt\nd.txt\nmissing.dll\n", -1, true, false},
      // Undone, then done anew from the package.
      {"an update killed after its moves", "a.txt\nc.txt\nd.txt\n", 3, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::Installation installation;
    installation.install_manager();
    installation.write("a.txt", "old a");
    installation.write("c.txt", "same c");
    installation.write("d.txt", "old d");
    installation.stage(c.list, "2.0", {{"a.txt", "new a"}, {"d.txt", "new d"}});
    std::error_code error;
    std::filesystem::create_hard_link(installation.at("c.txt"),
                                      installation.at("files_to_update/c.txt"), error);
    if (error)
      GTEST_SKIP() << "this system makes no hard links here: " << error.message();
    if (c.killed_after >= 0) {
      const test::Path &base = installation.base();
      UpdateTransaction killed({base, base / "files_to_update", base / ".updater_journal",
                                base / ".updater_backup", base / ".updater_done"});
      ASSERT_FALSE(killed.begin(ListEntries(c.list), "2.0"));
      for (int i = 0; i < c.killed_after; ++i)
        ASSERT_FALSE(killed.apply(static_cast<size_t>(i)));
    }
    EXPECT_EQ(installation.run(), 0);
    const Lines messages = installation.messages();
    EXPECT_EQ(contains(messages, test::updated_to("2.0")), c.updated) << installation.log();
    EXPECT_EQ(contains(messages, RESTORED), c.restored) << installation.log();
    EXPECT_EQ(installation.read("c.txt"), "same c");
    EXPECT_EQ(installation.read("a.txt"), c.updated ? "new a" : "old a");
    EXPECT_EQ(installation.read("d.txt"), c.updated ? "new d" : "old d");
    EXPECT_FALSE(installation.has(".updater_journal")) << installation.log();
    EXPECT_FALSE(installation.has(".updater_backup"));
    EXPECT_FALSE(installation.has("files_to_update"));
    EXPECT_EQ(messages.back(), LAUNCHED);
  }
}

// A package that replaces the updater itself: the kept original of the
// running updater is its own image, which Windows will not let go of while it
// runs. It is left for the next run at once, without a try or a record, and
// that run removes it without a word.
TEST(Update, APackageThatReplacesTheUpdaterLeavesItsImageForTheNextRun) {
  test::Installation installation;
  installation.install_manager();
  installation.write("a.txt", "old a");
  const std::string updater = test::updater_program().filename().string();
  std::filesystem::copy_file(test::updater_program(), installation.at(updater));
  installation.stage("a.txt\n" + updater + "\n", "2.0", {{"a.txt", "new a"}});
  std::filesystem::copy_file(test::updater_program(),
                             installation.at("files_to_update/" + updater));
  auto run_installed_updater = [&] {
    test::Child run(installation.at(updater), {}, installation.base(),
                    installation.base().parent_path() / "console.txt");
    ASSERT_TRUE(run.started());
    EXPECT_EQ(run.wait(), 0);
  };

  run_installed_updater();
  Lines messages = installation.messages();
  EXPECT_TRUE(contains(messages, test::updated_to("2.0"))) << installation.log();
  EXPECT_FALSE(contains(messages, test::REMOVING_FAILED)) << installation.log();
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.read("a.txt"), "new a");
  // Only the updater's kept image is left, and the journal that says so.
  std::vector<std::string> kept;
  for (const auto &entry :
       std::filesystem::recursive_directory_iterator(installation.at(".updater_backup")))
    if (entry.is_regular_file())
      kept.push_back(entry.path().filename().string());
  EXPECT_EQ(kept, std::vector<std::string>{"1"});
  EXPECT_NE(installation.read(".updater_journal").find("\nstate finished\n"), std::string::npos);

  const auto first_run = static_cast<std::ptrdiff_t>(messages.size());
  run_installed_updater();
  messages = installation.messages();
  EXPECT_EQ(Lines(messages.begin() + first_run, messages.end()),
            (Lines{messages.front(), test::record(records::PACKAGE_DIR_MISSING), LAUNCHED}))
      << installation.log();
  EXPECT_FALSE(installation.has(".updater_backup"));
  EXPECT_FALSE(installation.has(".updater_journal"));
  EXPECT_EQ(installation.manager_starts(2), 2);
}

// A run killed once every move was made, and the kept originals gone since:
// the next run cannot restore those entries, says which, and keeps what it
// needs (the journal and the package); no file is lost.
TEST(Crash, MissingOriginalsAreReportedNotClaimedRestored) {
  test::Installation installation;
  installation.install_manager();
  std::string list;
  Files package;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "file" + std::to_string(i) + ".dll";
    if (i % 2 == 0)
      installation.write(name, "old " + std::to_string(i));
    package[name] = "new " + std::to_string(i);
    list += name + "\n";
  }
  installation.stage(list, "2.0", package);
  const test::Path &base = installation.base();
  {
    UpdateTransaction killed({base, base / "files_to_update", base / ".updater_journal",
                              base / ".updater_backup", base / ".updater_done"});
    ASSERT_FALSE(killed.begin(ListEntries(list)));
    for (size_t i = 0; i < 6; ++i)
      ASSERT_FALSE(killed.apply(i));
  }
  std::filesystem::remove_all(installation.at(".updater_backup"));

  EXPECT_EQ(installation.run(), 0);
  const Lines messages = installation.messages();
  EXPECT_FALSE(contains(messages, RESTORED)) << installation.log();
  for (int i = 0; i < 6; i += 2) {
    const std::string name = "file" + std::to_string(i) + ".dll";
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string &line) {
      return line.find("original of") != std::string::npos && line.find(name) != std::string::npos;
    })) << name;
    EXPECT_EQ(installation.read(name), "new " + std::to_string(i)); // kept, not lost
  }
  for (int i = 1; i < 6; i += 2) {
    const std::string name = "file" + std::to_string(i) + ".dll";
    EXPECT_EQ(installation.read("files_to_update/" + name), "new " + std::to_string(i));
  }
  EXPECT_TRUE(installation.has(".updater_journal"));
  EXPECT_TRUE(installation.has("files_to_update/files"));
  EXPECT_EQ(messages.back(), LAUNCHED);
}

// Where nothing can be written, an update fails before it changes anything:
// the log says so plainly and claims no restore and no kept journal.
TEST_F(UpdateFixture, AnUnwritableInstallationFailsWithAPlainRecord) {
  if (test::on_windows())
    GTEST_SKIP() << "a folder that refuses new files needs a Linux file attribute";
  std::filesystem::remove(installation.at(".need_reboot"));
  installation.write("a.txt", "old");
  installation.write("updater.log", "");
  installation.write(".updater_lock", "");
  installation.stage("a.txt\n", "2.0", {{"a.txt", "new"}});
  {
    test::ReplaceBlocker frozen(installation.base());
    if (!frozen.active())
      GTEST_SKIP() << "this system cannot make a folder refuse changes";
    EXPECT_EQ(installation.run(), 0);
  }
  const Lines messages = update_messages(installation);
  ASSERT_GE(messages.size(), 2U) << installation.log();
  EXPECT_EQ(messages[0], UPDATING_FAILED);
  for (const std::string &line : messages) {
    EXPECT_EQ(line.find("restored"), std::string::npos) << line;
    EXPECT_EQ(line.rfind(test::record_start(records::RESTORE_PENDING), 0), std::string::npos)
        << line;
  }
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.read("a.txt"), "old");
  EXPECT_FALSE(installation.has(".updater_journal"));
}

// The updater killed at a random instant, then run again: the second run
// finishes or undoes the first one's work before anything else, so the
// installation ends wholly new, and no file is lost on the way.
TEST(Crash, AKilledUpdateIsNeverLeftHalfDone) {
  const std::string UPDATED = test::updated_to("9.9");
  const int kFiles = test::on_windows() ? 150 : 400;
  auto stage = [&](const test::Installation &installation) {
    installation.stage_large_update(kFiles, 10, "9.9");
  };

  // What a whole run takes, and what it leaves.
  Files updated;
  std::chrono::nanoseconds full_run{};
  {
    test::Installation reference;
    stage(reference);
    auto started = std::chrono::steady_clock::now();
    test::Child run(test::updater_program(), {}, reference.base(),
                    reference.base().parent_path() / "console.txt");
    ASSERT_EQ(run.wait(), 0);
    full_run = std::chrono::steady_clock::now() - started;
    updated = reference.files();
  }

  // Half of the kills wait for the journal, so that they land inside the
  // moves; some runs that recover are killed in turn.
  std::mt19937 random(20261215);
  std::uniform_int_distribution<long long> instant(0, full_run.count());
  auto run_and_kill = [&](const test::Installation &installation, bool inside_moves) {
    test::Child updater(test::updater_program(), {}, installation.base(),
                        installation.base().parent_path() / "console.txt");
    if (inside_moves) {
      const auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
      while (!installation.has(".updater_journal") && updater.running() &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
    std::chrono::nanoseconds delay(instant(random) / (inside_moves ? 4 : 1));
    std::this_thread::sleep_for(delay);
    updater.kill();
    return std::to_string(delay.count() / 1000) + " us" + (inside_moves ? " into the moves" : "");
  };
  // Sixteen rounds, or as many as a time of their own allows on a busy
  // machine, but never fewer than the four that make every kind of kill.
  const auto rounds_end = std::chrono::steady_clock::now() + test::scaled(45s);
  for (int round = 0; round < 16 && (round < 4 || std::chrono::steady_clock::now() < rounds_end);
       ++round) {
    test::Installation installation;
    stage(installation);
    std::string kills = run_and_kill(installation, round % 2 == 0);
    if (round % 4 == 0)
      kills += ", then " + run_and_kill(installation, false);
    // However long the recovery takes: its end is what is waited for.
    test::Child recovery(test::updater_program(), {}, installation.base(),
                         installation.base().parent_path() / "console.txt");
    EXPECT_EQ(recovery.wait(), 0);
    EXPECT_EQ(installation.files(), updated) << "killed after " << kills << "\n"
                                             << installation.log();
    // Reported once the manager had been started, the update is never
    // reported again.
    const Lines messages = installation.messages();
    const auto reported = std::find(messages.begin(), messages.end(), UPDATED);
    EXPECT_NE(reported, messages.end()) << installation.log();
    const auto launched = std::find(reported, messages.end(), LAUNCHED);
    EXPECT_EQ(std::find(launched, messages.end(), UPDATED), messages.end())
        << "killed after " << kills << "\n"
        << installation.log();
    if (HasFailure())
      break;
  }
}

} // namespace
