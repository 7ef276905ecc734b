// Files and folders that another program holds for a moment (on Windows: a
// scanner, an indexer, an Explorer window, a program whose current folder it
// is) at each step of a run, and a new manager that cannot be started.

#include "support/records.h"
#include "support/scratch.h"
#include "support/test_platform.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace {

using test::contains;
using test::HeldOpen;
using test::LAUNCHED;
using test::REMOVING_FAILED;
using test::RESTORED;
using test::UPDATING_FAILED;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

const std::string EXECUTABLE_CHECKED = test::record(records::EXECUTABLE_CHECKED);
const std::string NOT_STARTED = test::record(records::UPDATED_MANAGER_NOT_STARTED);

/// Whether any record of `messages` starts with `start`.
bool has_record_starting(const Lines &messages, const std::string &start) {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const std::string &line) { return line.rfind(start, 0) == 0; });
}

/// Waits until the log of the run `updater` shows `record`, or the run ends.
void wait_for_record(const test::Installation &installation, test::Child &updater,
                     const std::string &record) {
  while (!contains(installation.messages(), record) && updater.running())
    std::this_thread::sleep_for(10ms);
}

/// Starts the updater in `installation`.
std::unique_ptr<test::Child> start_updater(const test::Installation &installation) {
  auto updater =
      std::make_unique<test::Child>(test::updater_program(), Lines{}, installation.base(),
                                    installation.base().parent_path() / "console.txt");
  EXPECT_TRUE(updater->started());
  return updater;
}

/// Runs the updater with `held` held until a moment after its log shows
/// `record`: the step right after that record meets the hold, which ends
/// well within the time that one step waits.
int run_holding_past(const test::Installation &installation, HeldOpen &held,
                     const std::string &record) {
  auto updater = start_updater(installation);
  wait_for_record(installation, *updater, record);
  std::this_thread::sleep_for(2s);
  held.release();
  return updater->wait(test::scaled(60s));
}

// A scanner or an editor that has the list, the version or an installed
// folder open for a moment as the run reaches it only delays the update.
TEST(HeldFiles, AListVersionOrFolderHeldForAMomentIsWaitedFor) {
  if (!test::on_windows())
    GTEST_SKIP() << "only Windows keeps a file from being opened while it is open";
  for (const char *held_path : {"files_to_update/files", "files_to_update/version", "sub"}) {
    SCOPED_TRACE(held_path);
    test::Installation installation;
    installation.install_manager();
    installation.write("sub/a.dll", "old a");
    installation.stage("sub/a.dll\nb.txt\n", "2.0", {{"sub/a.dll", "new a"}, {"b.txt", "b"}});
    HeldOpen held(installation.at(held_path), HeldOpen::Sharing::none);
    ASSERT_TRUE(held.active());
    EXPECT_EQ(run_holding_past(installation, held, EXECUTABLE_CHECKED), 0);
    const Lines messages = installation.messages();
    EXPECT_TRUE(contains(messages, test::updated_to("2.0"))) << installation.log();
    EXPECT_FALSE(contains(messages, UPDATING_FAILED)) << installation.log();
    EXPECT_EQ(messages.back(), LAUNCHED);
    EXPECT_EQ(installation.read("sub/a.dll"), "new a");
    EXPECT_EQ(installation.read("b.txt"), "b");
    EXPECT_FALSE(installation.has("files_to_update"));
  }
}

// The journal of a killed run, held for a moment as the next run starts:
// that run still puts the installation back and updates it.
TEST(HeldFiles, AJournalHeldForAMomentIsWaitedFor) {
  if (!test::on_windows())
    GTEST_SKIP() << "only Windows keeps a file from being opened while it is open";
  test::Installation installation;
  installation.install_manager();
  const std::string list = "a.txt\nb.txt\nc.txt\n";
  for (const char *name : {"a.txt", "b.txt", "c.txt"})
    installation.write(name, "old");
  installation.stage(list, "2.0", {{"a.txt", "new"}, {"b.txt", "new"}, {"c.txt", "new"}});
  const test::Path &base = installation.base();
  {
    // Killed after its first move: a new, b and c old.
    UpdateTransaction killed({base, base / "files_to_update", base / ".updater_journal",
                              base / ".updater_backup", base / ".updater_done"});
    ASSERT_FALSE(killed.begin(ListEntries(list)));
    ASSERT_FALSE(killed.apply(0));
  }
  HeldOpen held(installation.at(".updater_journal"), HeldOpen::Sharing::none);
  ASSERT_TRUE(held.active());
  EXPECT_EQ(run_holding_past(installation, held, test::BANNER), 0);
  const Lines messages = installation.messages();
  EXPECT_FALSE(has_record_starting(messages, test::record(records::JOURNAL_UNREADABLE)))
      << installation.log();
  EXPECT_TRUE(contains(messages, RESTORED)) << installation.log();
  EXPECT_TRUE(contains(messages, test::updated_to("2.0"))) << installation.log();
  EXPECT_EQ(messages.back(), LAUNCHED);
  for (const char *name : {"a.txt", "b.txt", "c.txt"})
    EXPECT_EQ(installation.read(name), "new") << name;
  EXPECT_FALSE(installation.has(".updater_journal"));
}

// Held for longer than a run waits, the journal of a killed run cannot be
// read: the run leaves the installation, half updated as it is, and starts
// no manager on it. Once it is let go, the next run restores and updates it.
TEST(HeldFiles, AJournalHeldPastTheWaitHoldsTheManagerBack) {
  if (!test::on_windows())
    GTEST_SKIP() << "only Windows keeps a file from being opened while it is open";
  test::Installation installation;
  installation.install_manager();
  const std::string list = "a.txt\nb.txt\n";
  for (const char *name : {"a.txt", "b.txt"})
    installation.write(name, "old");
  installation.stage(list, "2.0", {{"a.txt", "new"}, {"b.txt", "new"}});
  const test::Path &base = installation.base();
  {
    // Killed after its first move: a new, b old.
    UpdateTransaction killed({base, base / "files_to_update", base / ".updater_journal",
                              base / ".updater_backup", base / ".updater_done"});
    ASSERT_FALSE(killed.begin(ListEntries(list)));
    ASSERT_FALSE(killed.apply(0));
  }
  const auto interrupted = installation.files();
  {
    HeldOpen held(installation.at(".updater_journal"), HeldOpen::Sharing::none);
    ASSERT_TRUE(held.active());
    EXPECT_EQ(installation.run(), 0);
  }
  Lines messages = installation.messages();
  EXPECT_TRUE(has_record_starting(messages, test::record(records::JOURNAL_UNREADABLE)))
      << installation.log();
  EXPECT_EQ(messages.back(), test::record(records::MANAGER_HELD_FOR_JOURNAL));
  EXPECT_EQ(installation.files(), interrupted);
  EXPECT_EQ(installation.manager_starts(0), 0);

  EXPECT_EQ(installation.run(), 0);
  messages = installation.messages();
  EXPECT_TRUE(contains(messages, RESTORED)) << installation.log();
  EXPECT_EQ(messages.back(), LAUNCHED);
  for (const char *name : {"a.txt", "b.txt"})
    EXPECT_EQ(installation.read(name), "new") << name;
  EXPECT_EQ(installation.manager_starts(1), 1);
}

// A scanner that opens the manager's executable as the run starts it only
// delays the start.
TEST(HeldFiles, AManagerHeldForAMomentAsItIsStartedIsStartedOnceLetGo) {
  if (!test::on_windows())
    GTEST_SKIP() << "only Windows keeps a program from starting while it is open";
  test::Installation installation;
  installation.install_manager();
  HeldOpen held(installation.at("norvo_manager.exe"), HeldOpen::Sharing::none);
  ASSERT_TRUE(held.active());
  // Without a package, this record comes right before the start.
  EXPECT_EQ(run_holding_past(installation, held, test::record(records::PACKAGE_DIR_MISSING)), 0);
  EXPECT_EQ(installation.messages().back(), LAUNCHED) << installation.log();
  EXPECT_EQ(installation.manager_starts(1), 1);
}

// A manager whose new executable cannot be started after the update (not a
// program at all here, as a damaged download would be): the update is undone
// and the previous manager, whose original was still kept, is started.
TEST(HeldFiles, AnUpdatedManagerThatCannotStartIsUndoneAndThePreviousStarted) {
  test::Installation installation;
  installation.install_manager();
  installation.write("app.dll", "old app");
  const Files before = installation.files();
  installation.stage("app.dll\nnorvo_manager.exe\nplugins/new.dll\n", "2.0",
                     {{"app.dll", "new app"},
                      {"norvo_manager.exe", "this is not a program\n"},
                      {"plugins/new.dll", "new"}});
  std::filesystem::permissions(installation.at("files_to_update/norvo_manager.exe"),
                               std::filesystem::perms::owner_all);
  EXPECT_EQ(installation.run(), 0);
  const Lines messages = installation.messages();
  const auto failed =
      std::find(messages.begin(), messages.end(), test::record(records::LAUNCH_FAILED));
  ASSERT_NE(failed, messages.end()) << installation.log();
  ASSERT_GE(messages.end() - failed, 5) << installation.log();
  EXPECT_EQ(failed[-1], test::updated_to("2.0"));
  EXPECT_EQ(failed[2], NOT_STARTED);
  EXPECT_EQ(failed[3], RESTORED);
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.manager_starts(1), 1);
  Files after = installation.files();
  after.erase("manager_starts.log");
  Files expected = before;
  expected.erase("manager_starts.log");
  EXPECT_EQ(after, expected);
}

// A scanner that quarantines the new executable as it lands: the update is
// undone and the previous manager is started.
TEST(HeldFiles, AnUpdatedManagerQuarantinedAsItLandsIsUndoneAndThePreviousStarted) {
  if (!test::on_windows())
    GTEST_SKIP() << "the run is held at a later file by a hold that only Windows makes";
  test::Installation installation;
  installation.install_manager();
  const std::string previous = installation.read("norvo_manager.exe");
  installation.write("app.dll", "old app");
  // The new manager: the stand-in with bytes appended, which a program keeps.
  installation.stage("norvo_manager.exe\napp.dll\n", "2.0",
                     {{"norvo_manager.exe", previous + "new build"}, {"app.dll", "new app"}});
  const test::Path quarantine = installation.base().parent_path() / "quarantine";
  std::filesystem::create_directories(quarantine);
  // The run waits at app.dll until the scanner has taken the new manager.
  test::ReplaceBlocker later(installation.at("files_to_update/app.dll"));
  ASSERT_TRUE(later.active());
  auto updater = start_updater(installation);
  while (installation.has("files_to_update/norvo_manager.exe") && updater->running())
    std::this_thread::sleep_for(1ms);
  std::error_code moved;
  std::filesystem::rename(installation.at("norvo_manager.exe"), quarantine / "norvo_manager.exe",
                          moved);
  later.release();
  ASSERT_FALSE(moved) << moved.message();
  EXPECT_EQ(updater->wait(test::scaled(60s)), 0);

  const Lines messages = installation.messages();
  const auto impossible =
      std::find(messages.begin(), messages.end(), test::record(records::LAUNCH_IMPOSSIBLE));
  ASSERT_NE(impossible, messages.end()) << installation.log();
  ASSERT_GE(messages.end() - impossible, 4) << installation.log();
  EXPECT_EQ(impossible[1], NOT_STARTED);
  EXPECT_EQ(impossible[2], RESTORED);
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.read("norvo_manager.exe"), previous);
  EXPECT_EQ(installation.read("app.dll"), "old app");
  EXPECT_EQ(installation.manager_starts(1), 1);
  EXPECT_FALSE(installation.has(".updater_journal"));
  EXPECT_FALSE(installation.has(".updater_backup"));
  EXPECT_FALSE(installation.has("files_to_update"));
}

// The finished package held (a program whose current folder it is) until the
// manager is started: the manager is started first, and the package goes
// once it is let go.
TEST(HeldFiles, AHeldFinishedPackageNeverKeepsTheManagerDown) {
  if (!test::on_windows())
    GTEST_SKIP() << "only Windows keeps a folder from being renamed while it is open";
  test::Installation installation;
  installation.install_manager();
  installation.stage("a.txt\n", "2.0", {{"a.txt", "new"}});
  HeldOpen held(installation.at("files_to_update"), HeldOpen::Sharing::read_write);
  ASSERT_TRUE(held.active());
  auto updater = start_updater(installation);
  wait_for_record(installation, *updater, LAUNCHED);
  held.release();
  EXPECT_EQ(updater->wait(test::scaled(60s)), 0);
  const Lines messages = installation.messages();
  const auto updated = std::find(messages.begin(), messages.end(), test::updated_to("2.0"));
  ASSERT_NE(updated, messages.end()) << installation.log();
  ASSERT_NE(updated + 1, messages.end()) << installation.log();
  EXPECT_EQ(updated[1], LAUNCHED);
  EXPECT_FALSE(contains(messages, REMOVING_FAILED)) << installation.log();
  EXPECT_EQ(installation.read("a.txt"), "new");
  for (const char *gone :
       {"files_to_update", ".updater_done", ".updater_journal", ".updater_backup"})
    EXPECT_FALSE(installation.has(gone)) << gone;
}

// A folder held while a failed update is rolled back: one that the update
// made and cannot remove is reported, and the journal kept for the next run.
TEST(HeldFiles, FoldersHeldAtARollBackAreReportedAsTheyAre) {
  if (!test::on_windows())
    GTEST_SKIP() << "only Windows keeps a folder from being removed while it is open";
  struct Case {
    const char *held;   // the folder held from its making on
    bool restored;      // whether the roll-back may say so
    const char *detail; // a piece of the details of the failure
  };
  // What follows the folder's name in the details.
  const std::string made_folder_left = test::record_start(records::MADE_FOLDER_LEFT, "")
                                           .substr(std::string_view("the folder ").size());
  const Case cases[] = {
      {"plugins", false, made_folder_left.c_str()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.held);
    test::Installation installation;
    installation.install_manager();
    installation.write("app.dll", "old app");
    const Files before = installation.files();
    // The run waits at plugins/later.dll, moved after plugins/tool.dll, until
    // the folder is held; missing.dll then fails the update.
    installation.stage(
        "app.dll\nplugins/tool.dll\nplugins/later.dll\nmissing.dll\n", "2.0",
        {{"app.dll", "new app"}, {"plugins/tool.dll", "tool"}, {"plugins/later.dll", "l"}});
    test::ReplaceBlocker later(installation.at("files_to_update/plugins/later.dll"));
    ASSERT_TRUE(later.active());
    auto updater = start_updater(installation);
    wait_for_record(installation, *updater, test::moved("plugins/tool.dll"));
    HeldOpen held(installation.at(c.held), HeldOpen::Sharing::read_write);
    later.release();
    ASSERT_TRUE(held.active());
    EXPECT_EQ(updater->wait(test::scaled(60s)), 0);
    held.release();

    const Lines messages = installation.messages();
    EXPECT_TRUE(contains(messages, UPDATING_FAILED)) << installation.log();
    EXPECT_EQ(contains(messages, RESTORED), c.restored) << installation.log();
    EXPECT_EQ(has_record_starting(messages, test::record(records::RESTORE_FAILED)), !c.restored)
        << installation.log();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string &line) {
      return line.find(c.detail) != std::string::npos;
    })) << installation.log();
    EXPECT_EQ(installation.has(".updater_journal"), !c.restored);
    EXPECT_EQ(messages.back(), LAUNCHED);
    EXPECT_EQ(installation.read("app.dll"), "old app");
    EXPECT_FALSE(installation.has("plugins/tool.dll"));

    // Let go, the next run finishes the roll-back where it could not.
    EXPECT_EQ(installation.run(), 0);
    Files after = installation.files();
    after.erase("manager_starts.log");
    after.erase("files_to_update/files");
    Files expected = before;
    expected.erase("manager_starts.log");
    for (auto file = after.begin(); file != after.end();)
      file = file->first.rfind("files_to_update/", 0) == 0 ||
                     file->first.rfind(".updater_backup", 0) == 0
                 ? after.erase(file)
                 : std::next(file);
    EXPECT_EQ(after, expected) << installation.log();
    EXPECT_FALSE(installation.has("plugins"));
    EXPECT_FALSE(installation.has(".updater_journal"));
  }
}

} // namespace
