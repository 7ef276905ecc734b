// Runs that meet others: a second updater started at the same moment, and a
// run killed while it holds the installation.

#include "platform/lock.h"
#include "support/records.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace {

using test::LAUNCHED;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

const char ANOTHER_RUN[] =
    "another updater run is in progress in this folder. This run ends without changes";

const char LOCK_UNOPENABLE[] = "the lock file .updater_lock cannot be opened (";
const char LOCK_UNAVAILABLE[] = "the lock file .updater_lock cannot be used (";
const char BANNER[] = "--- Tallwick Norvo Manager updater v1.0.0 ---";
const char NO_PACKAGE[] =
    "files_to_update dir not found. Updating failed. Do Norvo Manager restart";

bool starts_with(const std::string &text, const std::string &start) {
  return text.rfind(start, 0) == 0;
}

long count_of(const Lines &lines, const std::string &line) {
  return std::count(lines.begin(), lines.end(), line);
}

/// A package of `files` new files, every other one replacing an installed
/// one; returns what the installation holds once it is applied.
Files stage_many(const test::Installation &installation, int files) {
  installation.install_manager();
  Files package, updated = installation.files();
  std::string list;
  for (int i = 0; i < files; ++i) {
    const std::string name = "dir" + std::to_string(i % 20) + "/file" + std::to_string(i) + ".dat";
    if (i % 2 == 0)
      installation.write(name, "old " + std::to_string(i));
    package[name] = "new " + std::to_string(i);
    updated[name] = package[name];
    updated["dir" + std::to_string(i % 20)] = "<dir>";
    list += name + "\n";
  }
  installation.stage(list, "7.0", package);
  return updated;
}

std::unique_ptr<test::Child> start_updater(const test::Installation &installation) {
  return std::make_unique<test::Child>(test::updater_program(), std::vector<std::string>{},
                                       installation.base(),
                                       installation.base().parent_path() / "console.txt");
}

// Updaters started together, while the manager is still ending: one of them
// does the update and starts the manager; the others see it at work, say
// so, and end without touching anything.
TEST(Concurrency, RunsStartedTogetherUpdateOnceAndStartTheManagerOnce) {
  const std::vector<std::vector<std::chrono::milliseconds>> offsets{
      {0ms, 0ms}, {0ms, 150ms}, {0ms, 50ms, 300ms}};
  for (const auto &starts : offsets) {
    SCOPED_TRACE(::testing::Message() << starts.size() << " runs, the last "
                                      << starts.back().count() << " ms after the first");
    test::Installation installation;
    const Files updated = stage_many(installation, test::on_windows() ? 600 : 3000);
    test::Child manager(installation.at("norvo_manager.exe"), {"700"}, installation.base(),
                        installation.base().parent_path() / "manager.txt");
    ASSERT_EQ(installation.manager_starts(1), 1);

    std::vector<std::unique_ptr<test::Child>> runs;
    const auto first = std::chrono::steady_clock::now();
    for (auto offset : starts) {
      std::this_thread::sleep_until(first + offset);
      runs.push_back(start_updater(installation));
    }
    for (auto &run : runs)
      EXPECT_EQ(run->wait(test::scaled(120s)), 0);

    const Lines messages = installation.messages();
    EXPECT_EQ(count_of(messages, LAUNCHED), 1) << installation.log();
    EXPECT_EQ(count_of(messages, ANOTHER_RUN), static_cast<long>(starts.size()) - 1);
    EXPECT_EQ(count_of(messages, test::updated_to("7.0")), 1);
    EXPECT_FALSE(installation.has("files_to_update"));
    EXPECT_EQ(installation.files(), updated);
    EXPECT_EQ(installation.manager_starts(2), 2);
  }
}

// The system drops the lock of a killed run: the next run does the update.
TEST(Concurrency, AKilledRunLeavesNoLockBehind) {
  test::Installation installation;
  const Files updated = stage_many(installation, 10);
  test::Child manager(installation.at("norvo_manager.exe"), {"-1"}, installation.base(),
                      installation.base().parent_path() / "manager.txt");
  ASSERT_EQ(installation.manager_starts(1), 1);
  auto run = start_updater(installation);
  // Once it waits for the manager, it holds the lock.
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
  while (installation.log().find("Started shutdown waiting") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  run->kill();
  manager.kill();

  EXPECT_EQ(installation.run(), 0);
  const Lines messages = installation.messages();
  EXPECT_EQ(count_of(messages, ANOTHER_RUN), 0) << installation.log();
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.files(), updated);
}

/// Waits until a run has written `record` to the log (it then holds the
/// lock), or until a bound passes.
void wait_for_record(const test::Installation &installation, const std::string &record) {
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
  while (installation.log().find(record) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
}

// The lock file removed while a run holds it (a clean-up script, an installer
// laying files anew), then a second run: the lock is the file at the path,
// and a new one made there lets no second run in. Windows refuses to remove
// a held lock file at all.
TEST(Concurrency, TheLockFileRemovedWhileARunHoldsItLetsNoSecondRunIn) {
  test::Installation installation;
  const Files updated = stage_many(installation, test::on_windows() ? 300 : 2000);
  test::Child manager(installation.at("norvo_manager.exe"), {"2000"}, installation.base(),
                      installation.base().parent_path() / "manager.txt");
  ASSERT_EQ(installation.manager_starts(1), 1);
  auto first = start_updater(installation);
  wait_for_record(installation, "Started shutdown waiting");
  std::error_code error;
  std::filesystem::remove(installation.at(".updater_lock"), error);
  EXPECT_EQ(static_cast<bool>(error), test::on_windows()) << error.message();
  auto second = start_updater(installation);
  EXPECT_EQ(second->wait(test::scaled(60s)), 0);
  EXPECT_EQ(first->wait(test::scaled(60s)), 0);

  const Lines messages = installation.messages();
  EXPECT_EQ(count_of(messages, ANOTHER_RUN), 1) << installation.log();
  EXPECT_EQ(count_of(messages, LAUNCHED), 1);
  EXPECT_EQ(count_of(messages, test::updated_to("7.0")), 1);
  EXPECT_EQ(installation.files(), updated);
  EXPECT_EQ(installation.manager_starts(2), 2);
}

// A lock file made under a strict umask, or by an older updater, is made
// readable to every user by the run that holds it: a lock needs no more.
TEST(Concurrency, TheLockFileIsMadeReadableToEveryUser) {
  if (test::on_windows())
    GTEST_SKIP() << "a new file takes its folder's permissions here";
  test::Installation installation;
  installation.install_manager();
  installation.write(".updater_lock", "");
  namespace fs = std::filesystem;
  fs::permissions(installation.at(".updater_lock"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(installation.run(), 0);
  const fs::perms mode = fs::status(installation.at(".updater_lock")).permissions();
  EXPECT_EQ(mode & (fs::perms::group_read | fs::perms::others_read),
            fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(installation.messages().back(), LAUNCHED) << installation.log();
}

// A lock file that this run cannot open may be held by another user's run,
// which this run cannot see: it is taken as held. The run ends without
// changes, starts no manager, and says which file and why, in one record.
TEST(Concurrency, ALockFileThatCannotBeOpenedIsTakenAsHeld) {
  test::Installation installation;
  stage_many(installation, 4);
  installation.write(".updater_lock", "");
  installation.write("updater.log", "");
  const Files before = installation.files();
  test::UnopenableFile unopenable(installation.at(".updater_lock"));
  if (!unopenable.active())
    GTEST_SKIP() << "this system lets no test make a file that the updater cannot open";
  const test::Command updater = test::unprivileged_updater();
  test::Child run(updater.program, updater.arguments, installation.base(),
                  installation.base().parent_path() / "console.txt");
  EXPECT_EQ(run.wait(test::scaled(60s)), 0);

  const Lines messages = installation.messages();
  ASSERT_EQ(messages.size(), 1u) << installation.log();
  EXPECT_TRUE(starts_with(messages[0], LOCK_UNOPENABLE)) << messages[0];
  EXPECT_NE(
      messages[0].find("; it is taken as held by another run, and this run ends without changes"),
      std::string::npos)
      << messages[0];
  EXPECT_EQ(test::messages_of(installation.console()), messages);
  EXPECT_EQ(installation.files(), before);
  EXPECT_EQ(installation.manager_starts(0), 0);
}

// On a read-only volume, a lock file that is there opens for reading, which
// is all a lock needs: a run that holds it keeps another out. Where none is
// there and none can be made, the run goes on without it, as ever.
TEST(Concurrency, OnAReadOnlyVolumeTheLockFileThereIsStillTheLock) {
  test::Installation installation;
  installation.install_manager();
  installation.write(".updater_lock", "");
  {
    test::ReadOnlyFolder read_only(installation.base());
    if (!read_only.active())
      GTEST_SKIP() << "this system lets no test make a read-only volume";
    platform::FileLock held;
    ASSERT_EQ(held.acquire(installation.at(".updater_lock")), platform::FileLock::State::held);
    EXPECT_EQ(installation.run(), 0);
    EXPECT_EQ(test::messages_of(installation.console()), (Lines{ANOTHER_RUN}));
  }
  std::filesystem::remove(installation.at(".updater_lock"));
  std::filesystem::remove(installation.base().parent_path() / "console.txt");
  test::ReadOnlyFolder read_only(installation.base());
  EXPECT_EQ(installation.run(), 0);
  const Lines console = test::messages_of(installation.console());
  ASSERT_GE(console.size(), 3u) << installation.console();
  EXPECT_TRUE(starts_with(console[1], "log file updater.log cannot be opened")) << console[1];
  EXPECT_TRUE(starts_with(console[2], LOCK_UNAVAILABLE)) << installation.console();
  EXPECT_EQ(console.back(), LAUNCHED);
}

// Something at the lock's path that is no file of its own (a folder, a FIFO,
// which the system would lock all the same, a link to another file, which
// the lock would follow) is no lock: the run says so and goes on without
// one, and leaves what is there as it was.
TEST(Concurrency, WithoutAUsableLockFileTheRunGoesOn) {
  const std::vector<std::string> kinds{"folder", "fifo", "link"};
  for (const std::string &kind : kinds) {
    SCOPED_TRACE(kind);
    test::Installation installation;
    const Files updated = stage_many(installation, 2);
    const test::Path lock = installation.at(".updater_lock");
    const test::Path elsewhere = installation.base().parent_path() / "elsewhere.txt";
    if (kind == "folder") {
      std::filesystem::create_directory(lock);
    } else if (kind == "fifo") {
      if (!test::make_fifo(lock))
        continue; // no FIFOs in this system's folders
    } else {
      test::write_file(elsewhere, "another file");
      std::error_code error;
      std::filesystem::create_symlink(elsewhere, lock, error);
      if (error || test::on_windows())
        continue; // no links for a test to make here
    }
    const auto type = std::filesystem::symlink_status(lock).type();
    EXPECT_EQ(installation.run(), 0);
    const Lines messages = installation.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[1].rfind("the lock file .updater_lock cannot be used (", 0), 0u)
        << installation.log();
    EXPECT_EQ(messages.back(), LAUNCHED);
    EXPECT_EQ(std::filesystem::symlink_status(lock).type(), type);
    if (kind == "link") {
      EXPECT_EQ(test::read_file(elsewhere), "another file");
    }
    // A FIFO would hold up the reading of the installation's files.
    if (kind == "fifo")
      std::filesystem::remove(lock);
    EXPECT_EQ(installation.files(), updated);
  }
}

/// A log of `size` bytes of earlier runs' records.
std::string earlier_log(std::size_t size) {
  std::string log;
  while (log.size() < size)
    log += "2026-01-01 00:00:00,000 | an earlier run's record\n";
  return log;
}

// The log is moved aside only under the lock: a run refused by it appends
// its one record to the log of the run that holds it, whatever its size.
TEST(Concurrency, ARefusedRunMovesNoLogAside) {
  test::Installation installation;
  installation.install_manager();
  const std::string old_log = earlier_log(std::size_t{3} << 20);
  installation.write("updater.log", old_log);
  platform::FileLock held;
  ASSERT_EQ(held.acquire(installation.at(".updater_lock")), platform::FileLock::State::held);
  EXPECT_EQ(installation.run(), 0);

  EXPECT_FALSE(installation.has("updater.log.1"));
  const std::string log = installation.log();
  ASSERT_EQ(log.rfind(old_log, 0), 0u);
  EXPECT_EQ(test::messages_of(log.substr(old_log.size())), (Lines{ANOTHER_RUN}));
  EXPECT_EQ(test::messages_of(installation.console()), (Lines{ANOTHER_RUN}));
  EXPECT_EQ(installation.manager_starts(0), 0);
}

// Two runs started together with a log past its bound: the one that holds
// the lock moves it aside, once, and the earlier records all stay in
// updater.log.1. The other adds its one record to the log that it finds: the
// new one (before the banner, when it comes as the new log is made), or the
// older one when that run moves it aside at that moment.
TEST(Concurrency, RunsStartedTogetherMoveTheLogAsideOnce) {
  const std::string old_log = earlier_log(std::size_t{3} << 19);
  const std::string moved_aside =
      "log file updater.log had grown past 1 MiB: its earlier records are in updater.log.1";
  for (int round = 0; round < (test::on_windows() ? 5 : 25); ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    test::Installation installation;
    installation.write("updater.log", old_log);
    auto first = start_updater(installation);
    auto second = start_updater(installation);
    EXPECT_EQ(first->wait(test::scaled(60s)), 0);
    EXPECT_EQ(second->wait(test::scaled(60s)), 0);

    const std::string older = installation.read("updater.log.1");
    ASSERT_EQ(older.rfind(old_log, 0), 0u) << older.size();
    const Lines late = test::messages_of(older.substr(old_log.size()));
    EXPECT_TRUE(late.empty() || late == Lines{ANOTHER_RUN});
    const Lines messages = installation.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_TRUE(messages[0] == BANNER || (messages[0] == ANOTHER_RUN && messages[1] == BANNER))
        << installation.log();
    EXPECT_EQ(count_of(messages, moved_aside), 1) << installation.log();
    // Each run left its banner, or its one record when refused.
    EXPECT_EQ(count_of(messages, BANNER) + count_of(messages, ANOTHER_RUN) +
                  static_cast<long>(late.size()),
              2)
        << installation.log();
  }
}

} // namespace
