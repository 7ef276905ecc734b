// Runs that meet others: a second updater started at the same moment, and a
// run killed while it holds the installation.

#include "platform/lock.h"
#include "platform/process.h"
#include "support/records.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

namespace {

using test::BANNER;
using test::LAUNCHED;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

const std::string ANOTHER_RUN = test::record(records::ANOTHER_RUN);
const std::string LOCK_UNOPENABLE = test::record_start(records::LOCK_UNOPENABLE, ".updater_lock");
const std::string LOCK_UNAVAILABLE = test::record_start(records::LOCK_UNAVAILABLE, ".updater_lock");
const std::string KEPT_OUT = test::record_end(records::LOCK_FILE_UNUSABLE);

bool starts_with(const std::string &text, const std::string &start) {
  return text.rfind(start, 0) == 0;
}

long count_of(const Lines &lines, const std::string &line) {
  return std::count(lines.begin(), lines.end(), line);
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
    const Files updated =
        installation.stage_large_update(test::on_windows() ? 600 : 3000, 20, "7.0");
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
  const Files updated = installation.stage_large_update(10, 20, "7.0");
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

/// Puts `kind` at `path` in place of what is there: nothing ("removed"), a
/// folder, a FIFO, or a link to `elsewhere`. False when this system cannot.
bool put_at(const test::Path &path, const std::string &kind, const test::Path &elsewhere) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error)
    return false;
  if (kind == "folder")
    return std::filesystem::create_directory(path, error);
  if (kind == "fifo")
    return test::make_fifo(path);
  if (kind == "link") {
    std::filesystem::create_symlink(elsewhere, path, error);
    return !error && !test::on_windows();
  }
  return true;
}

// The lock file removed, or replaced by a folder, a FIFO or a link, while a
// run holds it (a clean-up script, an installer laying files anew, a hostile
// program), then a second run: whatever stands at the path, the
// installation folder's lock that the first run holds keeps the second out.
// Windows refuses to remove a held lock file at all.
TEST(Concurrency, WhateverReplacesTheLockFileWhileARunHoldsItLetsNoSecondRunIn) {
  for (const std::string kind : {"removed", "folder", "fifo", "link"}) {
    SCOPED_TRACE(kind);
    if (test::on_windows() && kind != "removed")
      continue;
    test::Installation installation;
    const Files updated =
        installation.stage_large_update(test::on_windows() ? 300 : 2000, 20, "7.0");
    const test::Path elsewhere = installation.base().parent_path() / "elsewhere.txt";
    test::write_file(elsewhere, "another file");
    test::Child manager(installation.at("norvo_manager.exe"), {"2000"}, installation.base(),
                        installation.base().parent_path() / "manager.txt");
    ASSERT_EQ(installation.manager_starts(1), 1);
    auto first = start_updater(installation);
    wait_for_record(installation, "Started shutdown waiting");
    const bool replaced = put_at(installation.at(".updater_lock"), kind, elsewhere);
    EXPECT_EQ(replaced, !test::on_windows());
    auto second = start_updater(installation);
    EXPECT_EQ(second->wait(test::scaled(60s)), 0);
    EXPECT_EQ(first->wait(test::scaled(60s)), 0);
    if (kind == "fifo") // it would hold up the reading of the installation's files
      std::filesystem::remove(installation.at(".updater_lock"));

    const Lines messages = installation.messages();
    EXPECT_EQ(count_of(messages, ANOTHER_RUN), 1) << installation.log();
    EXPECT_EQ(count_of(messages, LAUNCHED), 1);
    EXPECT_EQ(count_of(messages, test::updated_to("7.0")), 1);
    EXPECT_EQ(installation.files(), updated);
    EXPECT_EQ(installation.manager_starts(2), 2);
    EXPECT_EQ(test::read_file(elsewhere), "another file");
  }
}

// A lock file replaced between its open and its lock (here by one that a
// program that knows nothing of the folder's lock holds: an older updater)
// is let go, and the one at the path now is what counts.
TEST(Concurrency, ALockFileReplacedAsItIsLockedIsLetGo) {
  if (test::on_windows())
    GTEST_SKIP() << "an open lock file cannot be replaced here";
  test::ScratchDir scratch;
  const test::Path lock = scratch.path() / ".updater_lock";
  const test::Path replacement = scratch.path() / "replacement";
  test::write_file(lock, "");
  test::write_file(replacement, "");
  test::FileOnlyLock older(replacement);
  ASSERT_TRUE(older.active());
  platform::FileLock taken;
  int opened = 0;
  const auto replace = [&] {
    if (opened++ == 0)
      std::filesystem::rename(replacement, lock);
  };
  EXPECT_EQ(taken.acquire(lock, replace), platform::FileLock::State::busy);
  EXPECT_EQ(opened, 2);
}

// A lock file made under a strict umask is made readable to every user by
// the run that made it: a lock needs no more. A file that the run found
// there keeps its mode, and a second name of another file (a hard link) is
// neither changed nor written to.
TEST(Concurrency, OnlyALockFileThatTheRunMadeHasItsModeChanged) {
  if (test::on_windows())
    GTEST_SKIP() << "a new file takes its folder's permissions here";
  namespace fs = std::filesystem;
  const fs::perms readable = fs::perms::group_read | fs::perms::others_read;
  for (const std::string kind : {"made", "found", "hard link"}) {
    SCOPED_TRACE(kind);
    test::Installation installation;
    installation.install_manager();
    const test::Path lock = installation.at(".updater_lock");
    const test::Path outside = installation.base().parent_path() / "outside.txt";
    if (kind == "found") {
      installation.write(".updater_lock", "");
      fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
    } else if (kind == "hard link") {
      test::write_file(outside, "outside");
      fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
      fs::create_hard_link(outside, lock);
    }
    {
      test::StrictCreationMask strict;
      EXPECT_EQ(installation.run(), 0);
    }
    EXPECT_EQ(installation.messages().back(), LAUNCHED) << installation.log();
    EXPECT_EQ(fs::status(lock).permissions() & readable,
              kind == "made" ? readable : fs::perms::none);
    if (kind == "hard link") {
      EXPECT_EQ(test::read_file(outside), "outside");
    }
  }
}

// A lock file that this run cannot open may be held by another user's run,
// which this run cannot see: it is taken as held. The run ends without
// changes, starts no manager, and says which file and why, in one record.
TEST(Concurrency, ALockFileThatCannotBeOpenedIsTakenAsHeld) {
  test::Installation installation;
  installation.stage_large_update(4, 20, "7.0");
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
  ASSERT_EQ(messages.size(), 1U) << installation.log();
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
// there and none can be made, the folder's lock keeps other runs out.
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
  ASSERT_GE(console.size(), 3U) << installation.console();
  EXPECT_TRUE(
      starts_with(console[1], test::record_start(records::LOG_FILE_UNAVAILABLE, "updater.log")))
      << console[1];
  EXPECT_TRUE(starts_with(console[2], LOCK_UNAVAILABLE)) << installation.console();
  EXPECT_NE(console[2].find(KEPT_OUT), std::string::npos) << console[2];
  EXPECT_EQ(console.back(), LAUNCHED);
}

// Something at the lock's path that is no file of its own (a folder, a FIFO,
// which the system would lock all the same, a link to another file, which
// the lock would follow) is no lock file: the run takes the installation
// folder's lock, which keeps every other run out, says so, goes on, and
// leaves what is there as it was. A run that may not write there opens a
// FIFO for reading without waiting for a writer. A run that finds another
// holding that folder's lock ends without changes.
TEST(Concurrency, WithNoLockFileTheFolderLockKeepsOtherRunsOut) {
  for (const std::string kind : {"folder", "fifo", "link", "fifo, read-only"}) {
    SCOPED_TRACE(kind);
    test::Installation installation;
    const bool privileged = kind != "fifo, read-only";
    const Files updated = installation.stage_large_update(2, 20, "7.0");
    const test::Path lock = installation.at(".updater_lock");
    const test::Path elsewhere = installation.base().parent_path() / "elsewhere.txt";
    test::write_file(elsewhere, "another file");
    if (!put_at(lock, kind.substr(0, kind.find(',')), elsewhere))
      continue; // not in this system's folders
    if (!privileged)
      std::filesystem::permissions(lock, std::filesystem::perms::owner_read);
    const auto type = std::filesystem::symlink_status(lock).type();
    const test::Command updater =
        privileged ? test::Command{test::updater_program(), {}} : test::unprivileged_updater();
    const test::Path console = installation.base().parent_path() / "console.txt";
    {
      // Another run there first, holding the folder's lock alone as well:
      // this one stays out, and changes nothing.
      platform::FileLock first;
      ASSERT_EQ(first.acquire(lock), platform::FileLock::State::folder_held);
      test::Child kept_out(updater.program, updater.arguments, installation.base(), console);
      EXPECT_EQ(kept_out.wait(test::scaled(60s)), 0);
      EXPECT_EQ(installation.messages(), Lines{ANOTHER_RUN}) << installation.console();
      EXPECT_TRUE(installation.has("files_to_update/files"));
      std::filesystem::remove(installation.at("updater.log"));
    }
    test::Child run(updater.program, updater.arguments, installation.base(), console);
    EXPECT_EQ(run.wait(test::scaled(60s)), 0);
    const Lines messages = installation.messages();
    ASSERT_GE(messages.size(), 2U) << installation.console();
    EXPECT_TRUE(starts_with(messages[1], LOCK_UNAVAILABLE)) << installation.log();
    EXPECT_NE(messages[1].find(KEPT_OUT), std::string::npos) << messages[1];
    EXPECT_EQ(messages.back(), LAUNCHED);
    EXPECT_EQ(std::filesystem::symlink_status(lock).type(), type);
    EXPECT_EQ(test::read_file(elsewhere), "another file");
    // A FIFO would hold up the reading of the installation's files.
    if (kind != "folder")
      std::filesystem::remove(lock);
    EXPECT_EQ(installation.files(), updated);
  }
}

/// Holds the installation's lock as a run does, its flag raised when
/// `raised` says so.
std::unique_ptr<platform::FileLock> hold_lock(const test::Installation &installation, bool raised) {
  auto held = std::make_unique<platform::FileLock>();
  EXPECT_EQ(held->acquire(installation.at(".updater_lock")), platform::FileLock::State::held);
  if (raised) {
    EXPECT_TRUE(held->raise_flag());
  }
  return held;
}

// A run that finds the lock held by a run that has already started the
// manager (and is removing what its update left: it has raised its flag)
// waits for it, says so, and then does its own work, even when that takes
// the holder many seconds. A holder that has not starts the manager itself,
// so the run ends at once, as ever, whatever the lock file says: here the
// note that an older updater left in it, naming a live process. So does a
// waiting run that finds the lock passed on to such a holder: it never
// starts a second manager after it.
TEST(Concurrency, ARunWaitsOnlyForAHolderThatHasStartedTheManager) {
  const std::string waiting = test::record(records::WAITING_FOR_HOLDER, 60);
  const std::string note =
      "\nmanager started " + std::to_string(platform::current_process_id()) + "\n";
  struct Case {
    const char *holder;
    bool raised;             // the holder's flag
    bool noted;              // an older updater's note in the lock file
    bool held_long;          // the holder lets go long after the run began to wait
    bool passed_to_unraised; // a holder without the flag takes the lock as it goes
  };
  const Case cases[] = {
      {"no flag", false, false, false, false},
      {"no flag, a note", false, true, false, false},
      {"flag raised", true, false, false, false},
      {"flag raised, held for long", true, false, true, false},
      {"flag raised, then passed to a holder without it", true, false, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.holder);
    test::Installation installation;
    const Files updated = installation.stage_large_update(4, 20, "7.0");
    const Files staged = installation.files();
    if (c.noted)
      installation.write(".updater_lock", note);
    auto held = hold_lock(installation, c.raised);
    auto run = start_updater(installation);
    if (c.raised) {
      wait_for_record(installation, waiting);
      // Far longer than a holder's clean-up takes, well within the run's wait.
      if (c.held_long)
        std::this_thread::sleep_for(10s);
      held.reset();
      if (c.passed_to_unraised) {
        held = hold_lock(installation, false);
        // That holder starts the manager itself once it has done its work:
        // the waiting run, still there then, would start a second one.
        run->wait(test::scaled(10s));
        held.reset();
      }
    }
    EXPECT_EQ(run->wait(test::scaled(120s)), 0);
    const Lines messages = installation.messages();
    if (!c.raised || c.passed_to_unraised) {
      const Lines expected = c.raised ? Lines{waiting, ANOTHER_RUN} : Lines{ANOTHER_RUN};
      EXPECT_EQ(messages, expected) << installation.log();
      EXPECT_EQ(installation.files(), staged);
      EXPECT_EQ(installation.manager_starts(0), 0);
      continue;
    }
    ASSERT_GE(messages.size(), 2U) << installation.log();
    EXPECT_EQ(messages[0], waiting);
    EXPECT_EQ(messages[1], BANNER);
    EXPECT_EQ(messages.back(), LAUNCHED);
    EXPECT_EQ(installation.files(), updated);
  }
}

// The manager started by a run may start the updater at once for a package
// staged meanwhile, while that run still removes the originals that its
// update replaced: the new run waits for it and applies the new package, and
// a manager is started after it.
TEST(Concurrency, ARunStartedDuringTheLateCleanUpDoesItsWorkAfterIt) {
  test::Installation installation;
  installation.stage_large_update(test::on_windows() ? 600 : 3000, 20, "7.0");
  auto first = start_updater(installation);
  wait_for_record(installation, LAUNCHED);
  installation.write("files_to_update/late.txt", "late");
  installation.write("files_to_update/version", "8.0");
  installation.write("files_to_update/files", "late.txt\n");
  auto second = start_updater(installation);
  EXPECT_EQ(first->wait(test::scaled(60s)), 0);
  EXPECT_EQ(second->wait(test::scaled(120s)), 0);

  const Lines messages = installation.messages();
  EXPECT_EQ(count_of(messages, ANOTHER_RUN), 0) << installation.log();
  EXPECT_EQ(count_of(messages, test::updated_to("8.0")), 1) << installation.log();
  EXPECT_EQ(count_of(messages, LAUNCHED), 2);
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.read("late.txt"), "late");
  EXPECT_FALSE(installation.has("files_to_update"));
}

/// Waits until the run that the manager started has ended: until the log
/// shows `launches` launches or a refused run, and then no run holds the
/// lock; or until a bound passes.
void wait_for_managers_run(const test::Installation &installation, long launches) {
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(120s);
  for (;;) {
    const Lines messages = installation.messages();
    if (count_of(messages, LAUNCHED) >= launches || count_of(messages, ANOTHER_RUN) > 0 ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    std::this_thread::sleep_for(20ms);
  }
  platform::FileLock lock;
  while (lock.acquire(installation.at(".updater_lock")) == platform::FileLock::State::busy &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
}

// The manager that an update started stages a newer package, starts the
// updater and ends, as a manager does to be updated, while the run that
// started it still removes what its update left. Where that run cannot
// write to the lock file (another user's, which it opens for reading alone)
// or holds only the folder's lock (a folder at the lock's path), the
// manager's own run still waits for it and then applies the newer package,
// and a manager runs after it.
TEST(Concurrency, TheManagersOwnRunIsNeverRefused) {
  for (const std::string kind : {"another user's lock file", "a folder at the lock path"}) {
    SCOPED_TRACE(kind);
    test::Installation installation;
    installation.stage_large_update(test::on_windows() ? 600 : 3000, 20, "7.0");
    std::unique_ptr<test::WriteProtectedFile> write_protected;
    if (kind == "a folder at the lock path") {
      std::filesystem::create_directory(installation.at(".updater_lock"));
    } else {
      installation.write(".updater_lock", "");
      write_protected =
          std::make_unique<test::WriteProtectedFile>(installation.at(".updater_lock"));
      if (!write_protected->active())
        continue; // this system lets no test make such a file
    }
    installation.write("next_package/late.txt", "late");
    installation.write("next_package/version", "8.0");
    installation.write("next_package/files", "late.txt\n");
    installation.write("start_updater", test::updater_program().u8string() + "\n");
    const test::Command updater = test::unprivileged_updater();
    test::Child first(updater.program, updater.arguments, installation.base(),
                      installation.base().parent_path() / "console.txt");
    EXPECT_EQ(first.wait(test::scaled(120s)), 0);
    wait_for_managers_run(installation, 2);

    const Lines messages = installation.messages();
    EXPECT_EQ(count_of(messages, ANOTHER_RUN), 0) << installation.log();
    EXPECT_EQ(count_of(messages, test::updated_to("7.0")), 1);
    EXPECT_EQ(count_of(messages, test::updated_to("8.0")), 1) << installation.log();
    EXPECT_EQ(count_of(messages, LAUNCHED), 2);
    EXPECT_EQ(messages.back(), LAUNCHED);
    EXPECT_EQ(installation.manager_starts(2), 2);
    EXPECT_EQ(installation.read("late.txt"), "late");
    EXPECT_FALSE(installation.has("files_to_update"));
  }
}

// The manager that an update brought stages a newer package, starts the
// updater, and then crashes within its probation. It ran, and did what a
// working manager does: its update stays, and so does the newer package,
// which the manager's own run applies.
TEST(Concurrency, AManagerThatStagedAPackageBeforeItCrashedKeepsItsUpdate) {
  test::Installation installation;
  installation.install_manager();
  const std::string manager = installation.read("norvo_manager.exe") + "crash after staging";
  installation.stage("norvo_manager.exe\n", "7.0", {{"norvo_manager.exe", manager}});
  std::filesystem::permissions(installation.at("files_to_update/norvo_manager.exe"),
                               std::filesystem::perms::owner_all);
  installation.write("next_package/late.txt", "late");
  installation.write("next_package/version", "8.0");
  installation.write("next_package/files", "late.txt\n");
  installation.write("start_updater", test::updater_program().u8string() + "\n");
  EXPECT_EQ(installation.run(), 0);
  wait_for_managers_run(installation, 2);

  const Lines messages = installation.messages();
  const std::string broken = test::record_start(records::UPDATED_MANAGER_BROKEN);
  EXPECT_TRUE(std::none_of(messages.begin(), messages.end(), [&](const std::string &line) {
    return line.rfind(broken, 0) == 0;
  })) << installation.log();
  EXPECT_EQ(count_of(messages, test::updated_to("7.0")), 1);
  EXPECT_EQ(count_of(messages, test::updated_to("8.0")), 1) << installation.log();
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.read("norvo_manager.exe"), manager);
  EXPECT_EQ(installation.read("late.txt"), "late");
  EXPECT_FALSE(installation.has("files_to_update"));
}

// A lock file that the run holding it cannot write to keeps an earlier
// holder's note (of a run killed after it started the manager) whose
// process id a live process has since been given. A run started then is not
// taken in: the run that holds the lock has not started the manager yet, so
// the new run ends at once, and the manager is started once.
TEST(Concurrency, AnEarlierHoldersNoteInTheLockFileIsNotTheHolders) {
  test::Installation installation;
  const Files updated = installation.stage_large_update(4, 20, "7.0");
  installation.write(".updater_lock",
                     "\nmanager started " + std::to_string(platform::current_process_id()) + "\n");
  test::WriteProtectedFile write_protected(installation.at(".updater_lock"));
  if (!write_protected.active())
    GTEST_SKIP() << "this system lets no test make a file that the updater cannot write to";
  test::Child manager(installation.at("norvo_manager.exe"), {"2000"}, installation.base(),
                      installation.base().parent_path() / "manager.txt");
  ASSERT_EQ(installation.manager_starts(1), 1);
  const test::Command updater = test::unprivileged_updater();
  const test::Path console = installation.base().parent_path() / "console.txt";
  test::Child first(updater.program, updater.arguments, installation.base(), console);
  wait_for_record(installation, "Started shutdown waiting");
  test::Child second(updater.program, updater.arguments, installation.base(), console);
  EXPECT_EQ(second.wait(test::scaled(60s)), 0);
  EXPECT_EQ(first.wait(test::scaled(60s)), 0);

  const Lines messages = installation.messages();
  EXPECT_EQ(count_of(messages, ANOTHER_RUN), 1) << installation.log();
  EXPECT_EQ(count_of(messages, test::record(records::WAITING_FOR_HOLDER, 60)), 0);
  EXPECT_EQ(count_of(messages, LAUNCHED), 1);
  EXPECT_EQ(count_of(messages, test::updated_to("7.0")), 1);
  EXPECT_EQ(installation.files(), updated);
  EXPECT_EQ(installation.manager_starts(2), 2);
}

// On Windows, a program that holds the lock file a moment without sharing
// (a scanner, a backup agent) is waited for, as a held file is by a move: the
// run then holds the lock and does its work.
TEST(Concurrency, ALockFileHeldAMomentIsWaitedFor) {
  if (!test::on_windows())
    GTEST_SKIP() << "nothing holds a file against opening here";
  test::Installation installation;
  const Files updated = installation.stage_large_update(4, 20, "7.0");
  installation.write(".updater_lock", "");
  auto holder = std::make_unique<test::UnopenableFile>(installation.at(".updater_lock"));
  ASSERT_TRUE(holder->active());
  auto run = start_updater(installation);
  std::this_thread::sleep_for(1500ms);
  holder.reset();
  EXPECT_EQ(run->wait(test::scaled(60s)), 0);
  const Lines messages = installation.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0], BANNER) << installation.log();
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.files(), updated);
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
  ASSERT_EQ(log.rfind(old_log, 0), 0U);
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
      test::record(records::LOG_FILE_MOVED_ASIDE, "updater.log", "updater.log.1");
  for (int round = 0; round < (test::on_windows() ? 5 : 25); ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    test::Installation installation;
    installation.write("updater.log", old_log);
    auto first = start_updater(installation);
    auto second = start_updater(installation);
    EXPECT_EQ(first->wait(test::scaled(60s)), 0);
    EXPECT_EQ(second->wait(test::scaled(60s)), 0);

    const std::string older = installation.read("updater.log.1");
    ASSERT_EQ(older.rfind(old_log, 0), 0U) << older.size();
    const Lines late = test::messages_of(older.substr(old_log.size()));
    EXPECT_TRUE(late.empty() || late == Lines{ANOTHER_RUN});
    const Lines messages = installation.messages();
    ASSERT_GE(messages.size(), 2U);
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
