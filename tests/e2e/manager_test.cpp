// Waiting for the manager before an update, and starting it afterwards, with
// the stand-in manager as a real process.

#include "norvo_manager_updater.h"
#include "package.h"
#include "support/records.h"
#include "support/scratch.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using test::contains;
using test::LAUNCHED;
using test::RESTORED;
using test::UPDATING_FAILED;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

const std::string STILL_RUNNING = test::record(records::STILL_RUNNING);
const std::string INTERRUPTED_OPEN = test::record(records::INTERRUPTED_OPEN);

std::string attempts_left(int attempts) {
  return test::record(records::STILL_RUNNING_ATTEMPTS, attempts);
}

/// An installation with its manager and a one-file package staged.
struct StagedInstallation : test::Installation {
  StagedInstallation() {
    install_manager();
    write("app.dll", "old");
    stage("app.dll\n", "2.0", {{"app.dll", "new"}});
  }
  /// Starts the installed manager, as a user would, living `lifetime_ms`.
  std::unique_ptr<test::Child> start_manager(const std::string &program, int lifetime_ms) {
    auto manager = std::make_unique<test::Child>(at(program), Lines{std::to_string(lifetime_ms)},
                                                 base(), base().parent_path() / "manager.txt");
    EXPECT_TRUE(manager->started());
    EXPECT_EQ(manager_starts(1), 1); // running before the updater looks
    return manager;
  }
  /// Runs the updater and ends `manager` a moment after the updater's check
  /// with `attempts` left has found it (5, the first), however long the
  /// updater takes to start; returns the updater's exit status.
  int run_ending_manager_after_check(test::Child &manager, int attempts) const {
    test::Child updater(test::updater_program(), {}, base(), base().parent_path() / "console.txt");
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(20s);
    while (!contains(messages(), attempts_left(attempts)) && updater.running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    manager.kill();
    return updater.wait(test::scaled(60s));
  }
};

TEST(Manager, NoRunningManagerMeansNoWait) {
  StagedInstallation installation;
  EXPECT_EQ(installation.run(), 0);
  Lines messages = installation.messages();
  EXPECT_FALSE(contains(messages, STILL_RUNNING));
  EXPECT_TRUE(contains(messages, test::moved("app.dll")));
  EXPECT_EQ(installation.read("app.dll"), "new");
  EXPECT_EQ(installation.manager_starts(1), 1);
}

// A manager that ends in a pause of the wait, the first or the last, is
// waited for: the update goes in, and the manager is started after it.
TEST(Manager, AManagerThatEndsSoonIsWaitedFor) {
  for (const int attempts : {5, 1}) {
    SCOPED_TRACE("ended after the check with " + std::to_string(attempts) + " attempts left");
    StagedInstallation installation;
    auto manager = installation.start_manager("norvo_manager.exe", -1);
    EXPECT_EQ(installation.run_ending_manager_after_check(*manager, attempts), 0);
    Lines messages = installation.messages();
    ASSERT_GE(messages.size(), 7U);
    EXPECT_EQ(messages[4], STILL_RUNNING);
    EXPECT_EQ(messages[5], attempts_left(5));
    if (attempts == 5) {
      EXPECT_FALSE(contains(messages, attempts_left(3)));
    }
    EXPECT_FALSE(contains(messages, test::record(records::NOT_EXITED))) << installation.log();
    EXPECT_TRUE(contains(messages, test::moved("app.dll"))) << installation.log();
    EXPECT_EQ(messages.back(), LAUNCHED);
    EXPECT_EQ(installation.read("app.dll"), "new");
    EXPECT_EQ(installation.manager_starts(2), 2);
  }
}

TEST(Manager, AManagerThatNeverEndsStopsTheUpdate) {
  StagedInstallation installation;
  installation.write(".need_reboot", "");
  auto manager = installation.start_manager("norvo_manager.exe", -1);
  const auto before = installation.files();
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(installation.run(), 0);
  auto took = std::chrono::steady_clock::now() - started;

  Lines messages = installation.messages();
  Lines expected_tail{STILL_RUNNING,
                      attempts_left(5),
                      attempts_left(4),
                      attempts_left(3),
                      attempts_left(2),
                      attempts_left(1),
                      test::record(records::NOT_EXITED)};
  ASSERT_GE(messages.size(), expected_tail.size());
  EXPECT_EQ(Lines(messages.end() - expected_tail.size(), messages.end()), expected_tail);
  EXPECT_GE(took, 4500ms); // it gives up about five seconds after the first check
  EXPECT_TRUE(manager->running());
  EXPECT_EQ(installation.files(), before); // nothing moved, nothing deleted
  EXPECT_EQ(installation.manager_starts(1), 1);
}

// Every process of the manager is waited for, not only the first one found:
// one that ends soon, and one started beside it that never ends, stop the
// update as the second alone does. So does a manager started through another
// path to the installation (a bind mount): the same executable, whatever the
// spelling of its path.
TEST(Manager, EveryProcessOfTheManagerIsWaitedForHoweverItWasStarted) {
  for (const std::string way : {"two managers", "another path"}) {
    SCOPED_TRACE(way);
    StagedInstallation installation;
    const test::Path other = installation.base().parent_path() / "other";
    std::filesystem::create_directory(other);
    std::unique_ptr<test::Child> first, second;
    std::unique_ptr<test::BindMount> mount;
    if (way == "two managers") {
      first = installation.start_manager("norvo_manager.exe", 300);
      second = std::make_unique<test::Child>(installation.at("norvo_manager.exe"), Lines{"-1"},
                                             installation.base(),
                                             installation.base().parent_path() / "manager.txt");
    } else {
      mount = std::make_unique<test::BindMount>(installation.base(), other);
      if (!mount->active())
        continue; // the test may not mount here
      second = std::make_unique<test::Child>(other / "norvo_manager.exe", Lines{"-1"}, other,
                                             installation.base().parent_path() / "manager.txt");
    }
    EXPECT_EQ(installation.manager_starts(first ? 2 : 1), first ? 2 : 1);
    const auto before = installation.files();
    EXPECT_EQ(installation.run(), 0);
    const Lines messages = installation.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(contains(messages, STILL_RUNNING)) << installation.log();
    EXPECT_EQ(messages.back(), test::record(records::NOT_EXITED));
    EXPECT_TRUE(second->running());
    second->kill();
    EXPECT_EQ(installation.files(), before);
  }
}

// A run killed halfway through its moves may have left the running manager's
// own files half old, half new: the next run waits for that manager before
// it puts a single file back.
TEST(Manager, TheRecoveryOfAnInterruptedUpdateWaitsForTheManagerFirst) {
  StagedInstallation installation;
  const test::Path base = installation.base();
  {
    // A run killed after its first move; the folders it held go with it.
    UpdateTransaction killed({base, base / PACKAGE_FOLDER_NAME, base / JOURNAL_FILE_NAME,
                              base / BACKUP_FOLDER_NAME, base / DONE_PACKAGE_NAME});
    ASSERT_FALSE(killed.begin({"app.dll"}, "2.0"));
    ASSERT_FALSE(killed.apply(0));
  }
  const auto interrupted = installation.files();
  auto manager = installation.start_manager("norvo_manager.exe", -1);

  test::Child updater(test::updater_program(), {}, base, base.parent_path() / "console.txt");
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
  while (!contains(installation.messages(), attempts_left(5)) && updater.running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  // The run waits now, and has touched nothing yet.
  EXPECT_EQ(installation.files(), interrupted);
  manager->kill();
  EXPECT_EQ(updater.wait(test::scaled(60s)), 0);

  const Lines messages = installation.messages();
  const auto waited = std::find(messages.begin(), messages.end(), STILL_RUNNING);
  const auto recovered = std::find(messages.begin(), messages.end(), INTERRUPTED_OPEN);
  ASSERT_NE(waited, messages.end()) << installation.log();
  ASSERT_NE(recovered, messages.end()) << installation.log();
  EXPECT_LT(waited, recovered) << installation.log();
  EXPECT_TRUE(contains(messages, RESTORED)) << installation.log();
  // The package stays through the roll-back, and this run applies it.
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.read("app.dll"), "new");
  EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME));
  EXPECT_EQ(installation.manager_starts(2), 2);
}

// A program of the manager's name that was not started from the installed
// manager's file is not waited for: one in another folder, and one on
// another volume whose file has the same number there as the installed one.
TEST(Manager, AProgramOfTheSameNameElsewhereIsNotTheManager) {
  for (const bool on_another_volume : {false, true}) {
    SCOPED_TRACE(on_another_volume ? "on another volume, with the installed one's file number"
                                   : "in another folder");
    test::Installation installation;
    const test::Path other_folder = installation.base().parent_path() / "other";
    std::filesystem::create_directories(other_folder);
    std::optional<test::SmallVolume> installed_volume, other_volume;
    if (on_another_volume) {
      installed_volume.emplace(installation.base());
      other_volume.emplace(other_folder);
      // Where no test may mount a volume of its own (Windows), the first
      // case is the test.
      if (!installed_volume->active() || !other_volume->active())
        continue;
    }
    // Each the first file made on its volume.
    installation.install_manager();
    std::filesystem::copy_file(test::stand_in_program(), other_folder / "norvo_manager.exe");
    installation.write("app.dll", "old");
    installation.stage("app.dll\n", "2.0", {{"app.dll", "new"}});
    if (on_another_volume) {
      const auto number = test::file_number(installation.at("norvo_manager.exe"));
      ASSERT_TRUE(number);
      ASSERT_EQ(test::file_number(other_folder / "norvo_manager.exe"), number);
    }
    test::Child other(other_folder / "norvo_manager.exe", {"-1"}, other_folder,
                      installation.base().parent_path() / "other.txt");
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
    while (!std::filesystem::exists(other_folder / "manager_starts.log") &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(other.running());
    EXPECT_EQ(installation.run(), 0);
    EXPECT_FALSE(contains(installation.messages(), STILL_RUNNING)) << installation.log();
    EXPECT_EQ(installation.read("app.dll"), "new");
    EXPECT_TRUE(other.running());
  }
}

TEST(Manager, TheManagersPathMatchesInAnyLetterCaseOnWindows) {
  if (!test::on_windows())
    GTEST_SKIP() << "file names are case-sensitive here";
  StagedInstallation installation;
  auto manager = installation.start_manager("NORVO_Manager.EXE", -1);
  EXPECT_EQ(installation.run_ending_manager_after_check(*manager, 5), 0);
  Lines messages = installation.messages();
  EXPECT_TRUE(contains(messages, STILL_RUNNING));
  EXPECT_EQ(installation.read("app.dll"), "new");
}

TEST(Manager, AMissingExecutableStopsTheUpdate) {
  StagedInstallation installation;
  std::filesystem::remove(installation.at("norvo_manager.exe"));
  const auto before = installation.files();
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.messages().back(), test::record(records::EXECUTABLE_MISSING));
  EXPECT_EQ(installation.files(), before);
}

TEST(Manager, ALaunchThatTheSystemRefusesIsAnErrorWithDetails) {
  test::Installation installation;
  installation.write("norvo_manager.exe", "this is not a program\n");
  std::filesystem::permissions(installation.at("norvo_manager.exe"),
                               std::filesystem::perms::owner_all);
  EXPECT_EQ(installation.run(), 0);
  Lines messages = installation.messages();
  ASSERT_EQ(messages.size(), 4U) << installation.log();
  EXPECT_EQ(messages[2], test::record(records::LAUNCH_FAILED));
  EXPECT_NE(messages[3].find("norvo_manager.exe"), std::string::npos) << messages[3];
  EXPECT_FALSE(contains(messages, LAUNCHED));
}

TEST(Manager, WithoutAPackageTheManagerStartsEvenBesideARunningOne) {
  test::Installation installation;
  installation.install_manager();
  test::Child running(installation.at("norvo_manager.exe"), {"-1"}, installation.base(),
                      installation.base().parent_path() / "manager.txt");
  EXPECT_EQ(installation.manager_starts(1), 1);
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.messages().back(), LAUNCHED);
  EXPECT_EQ(installation.manager_starts(2), 2);
}

// The manager is started in the installation, with its output going nowhere
// (not to the updater's console, which may be gone long before the manager).
TEST(Manager, TheStartedManagerRunsInTheInstallationWithItsOutputDiscarded) {
  test::Installation installation;
  installation.install_manager();
  EXPECT_EQ(installation.run(), 0); // its own console is a plain file
  EXPECT_EQ(installation.manager_starts(1), 1);
  // Its notes follow its start.
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
  while (!installation.manager_noted("output ") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(installation.manager_noted("folder " + installation.base().string() + "\n"))
      << installation.read("manager_starts.log");
  EXPECT_TRUE(installation.manager_noted("output other"));
}

// Started from a terminal, a service or a script, the updater hands the
// manager nothing of that: the manager leads a session of its own (the end
// of the updater's process group or session does not end it), its error
// output goes nowhere, it holds no other descriptor of the updater's (a
// caller waiting for the end of a pipe that it gave the updater sees that
// end once the updater ends, while the manager still runs), and the signal
// of a write to a closed pipe, which the updater ignores, is the default
// again for it.
TEST(Manager, TheStartedManagerKeepsNothingOfTheUpdatersStarter) {
  if (test::on_windows())
    GTEST_SKIP() << "sessions and inherited descriptors are POSIX ones";
  test::Installation installation;
  installation.install_manager();
  test::InheritedPipe pipe;
  ASSERT_TRUE(pipe.active());
  test::set_environment("NORVO_STANDIN_LIFETIME_MS", "-1");
  test::Child run(test::updater_program(), {}, installation.base(),
                  installation.base().parent_path() / "console.txt");
  test::set_environment("NORVO_STANDIN_LIFETIME_MS", "0");
  pipe.close_writer();
  EXPECT_EQ(run.wait(test::scaled(60s)), 0);
  ASSERT_EQ(installation.manager_starts(1), 1);
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
  while (!installation.manager_noted("session ") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  const std::string notes = installation.read("manager_starts.log");
  EXPECT_TRUE(installation.manager_noted("session own")) << notes;
  EXPECT_TRUE(installation.manager_noted("errors other")) << notes;
  EXPECT_TRUE(installation.manager_noted("broken pipe default")) << notes;
  EXPECT_FALSE(installation.manager_noted("exited")) << notes;
  EXPECT_TRUE(pipe.writers_gone());
}

/// A new manager that an update brings, and how it ends as it starts.
struct NewManager {
  const char *name;
  /// The entry that lists it.
  const char *entry;
  /// Its bytes, made from the stand-in and the library manager.
  std::string (*build)(const std::string &stand_in);
  /// The status that the run records, natively and on Windows; nothing where
  /// it keeps the update.
  const char *status;
  const char *windows_status;
};

/// `lines` with a crash's status told one way: the stand-in's fault ends it
/// with an access violation, which 32-bit Wine under emulation reports as an
/// illegal instruction. Either is a crash to the run.
Lines one_crash_status(Lines lines) {
  for (std::string &line : lines) {
    const std::size_t at = line.find("status 0xC000001D");
    if (at != std::string::npos)
      line.replace(at, 17, "status 0xC0000005");
  }
  return lines;
}

void make_executable(const test::Path &program) {
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

std::string library_manager(const std::string &) {
  return test::read_file(test::library_manager_program());
}
std::string crashing_manager(const std::string &stand_in) { return stand_in + "crash at start"; }
std::string manager_ended_by_request(const std::string &stand_in) {
  return stand_in + "ended at start";
}
std::string manager_ending_at_once(const std::string &stand_in) { return stand_in + "new build"; }

// A manager that the update brought and that ends as it starts, as a program
// that cannot run does (its library missing, a crash), has the update undone
// and the previous manager started, however the list names it. One that
// ends at once otherwise (of its own will, or asked to) keeps its update.
TEST(Manager, AnUpdatedManagerThatCannotRunIsUndoneOnProbation) {
  const NewManager cases[] = {
      {"a missing library", "norvo_manager.exe", library_manager, "exit status 127",
       "status 0xC0000135"},
      {"a missing library, listed as ./", "./norvo_manager.exe", library_manager, "exit status 127",
       "status 0xC0000135"},
      {"a missing library, listed as ././", "././norvo_manager.exe", library_manager,
       "exit status 127", "status 0xC0000135"},
      {"a crash", "norvo_manager.exe", crashing_manager, "signal 11 (SIGSEGV)",
       "status 0xC0000005"},
      {"a request to end", "norvo_manager.exe", manager_ended_by_request, nullptr, nullptr},
      {"an end of its own", "norvo_manager.exe", manager_ending_at_once, nullptr, nullptr},
  };
  for (const NewManager &c : cases) {
    SCOPED_TRACE(c.name);
    test::Installation installation;
    installation.install_manager();
    const std::string previous = installation.read("norvo_manager.exe");
    installation.write("app.dll", "old app");
    installation.write(".need_reboot", "");
    const std::string manager = c.build(previous);
    installation.stage(std::string(c.entry) + "\napp.dll\n", "2.0",
                       {{"norvo_manager.exe", manager}, {"app.dll", "new app"}});
    make_executable(installation.at("files_to_update/norvo_manager.exe"));
    EXPECT_EQ(installation.run(), 0);

    const Lines messages = installation.messages();
    const auto updated = std::find(messages.begin(), messages.end(), test::updated_to("2.0"));
    ASSERT_NE(updated, messages.end()) << installation.log();
    EXPECT_FALSE(installation.has("files_to_update")) << installation.log();
    EXPECT_FALSE(installation.has(".need_reboot"));
    EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME));
    EXPECT_FALSE(installation.has(BACKUP_FOLDER_NAME));
    if (!c.status) {
      EXPECT_EQ(messages.back(), LAUNCHED) << installation.log();
      EXPECT_EQ(installation.read("norvo_manager.exe"), manager);
      EXPECT_EQ(installation.read("app.dll"), "new app");
      continue;
    }
    const std::string status = test::on_windows() ? c.windows_status : c.status;
    EXPECT_EQ(one_crash_status(Lines(updated + 1, messages.end())),
              (Lines{LAUNCHED, test::record(records::UPDATED_MANAGER_BROKEN, status), RESTORED,
                     LAUNCHED}))
        << installation.log();
    EXPECT_EQ(installation.read("norvo_manager.exe"), previous);
    EXPECT_EQ(installation.read("app.dll"), "old app");
    // The previous manager runs; the broken one never got as far as a note.
    EXPECT_EQ(installation.manager_starts(1), 1);
  }
}

// A new manager that the system refuses to start at all is undone too,
// however the list writes its entry.
TEST(Manager, AnUpdatedManagerThatCannotStartIsUndoneHoweverItIsListed) {
  for (const std::string entry : {"norvo_manager.exe", "./norvo_manager.exe",
                                  "././norvo_manager.exe", ".//norvo_manager.exe"}) {
    SCOPED_TRACE(entry);
    test::Installation installation;
    installation.install_manager();
    const std::string previous = installation.read("norvo_manager.exe");
    installation.stage(entry + "\n", "2.0", {{"norvo_manager.exe", "this is not a program\n"}});
    EXPECT_EQ(installation.run(), 0);
    const Lines messages = installation.messages();
    EXPECT_TRUE(contains(messages, test::record(records::UPDATED_MANAGER_NOT_STARTED)))
        << installation.log();
    EXPECT_EQ(messages.back(), LAUNCHED);
    EXPECT_EQ(installation.read("norvo_manager.exe"), previous);
    EXPECT_EQ(installation.manager_starts(1), 1);
  }
}

// When the previous manager cannot run either, the run says so and stops
// there: it starts each once.
TEST(Manager, APreviousManagerThatCannotRunEitherIsNotStartedAgain) {
  test::Installation installation;
  installation.install_manager();
  const std::string stand_in = installation.read("norvo_manager.exe");
  installation.write("norvo_manager.exe", crashing_manager(stand_in));
  installation.stage("norvo_manager.exe\n", "2.0",
                     {{"norvo_manager.exe", library_manager(stand_in)}});
  make_executable(installation.at("norvo_manager.exe"));
  make_executable(installation.at("files_to_update/norvo_manager.exe"));
  EXPECT_EQ(installation.run(), 0);
  const Lines messages = installation.messages();
  const auto updated = std::find(messages.begin(), messages.end(), test::updated_to("2.0"));
  ASSERT_NE(updated, messages.end()) << installation.log();
  const std::string broken = test::on_windows() ? "status 0xC0000135" : "exit status 127";
  const std::string crashed = test::on_windows() ? "status 0xC0000005" : "signal 11 (SIGSEGV)";
  EXPECT_EQ(one_crash_status(Lines(updated + 1, messages.end())),
            (Lines{LAUNCHED, test::record(records::UPDATED_MANAGER_BROKEN, broken), RESTORED,
                   LAUNCHED, test::record(records::PREVIOUS_MANAGER_BROKEN, crashed)}))
      << installation.log();
  EXPECT_EQ(installation.read("norvo_manager.exe"), crashing_manager(stand_in));
  EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME));
}

/// The time of a log line's stamp, "YYYY-MM-DD HH:MM:SS,mmm" in local time.
std::chrono::system_clock::time_point stamp_of(const std::string &line) {
  std::tm local{};
  int milliseconds = 0;
  std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d,%d", &local.tm_year, &local.tm_mon, &local.tm_mday,
              &local.tm_hour, &local.tm_min, &local.tm_sec, &milliseconds);
  local.tm_year -= 1900;
  local.tm_mon -= 1;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) +
         std::chrono::milliseconds(milliseconds);
}

// Each pause between two checks ends the moment the manager does: the update
// does not sleep out the rest of its second. The manager is ended early in a
// pause, and the wait, run here as the updater runs it, must return before
// that pause's second is out. A pause slept whole ends a second after its
// record at the earliest, however busy the machine; a pause that ends with
// the manager is late only by the time that the system takes to tell.
TEST(Manager, ThePauseEndsWhenTheManagerEnds) {
  StagedInstallation installation;
  auto manager = installation.start_manager("norvo_manager.exe", -1);
  NorvoManagerUpdater updater(installation.base());
  updater.configure_logging();
  const auto manager_pid = updater.get_manager_pid_by_path();
  ASSERT_TRUE(manager_pid) << installation.log();

  std::atomic<bool> returned{false};
  std::chrono::system_clock::time_point returned_at;
  std::thread waiting([&] {
    updater.wait_norvo_manager_shutdown(*manager_pid);
    returned_at = std::chrono::system_clock::now();
    returned = true;
  });
  // The first pause seen in its first half is the one the manager ends in:
  // a busy machine may show the test a pause's record late.
  const std::chrono::milliseconds pause = std::chrono::seconds(WAIT_PROCESS_SHUTDOWN_INTERVAL);
  std::optional<std::chrono::system_clock::time_point> began;
  for (int attempts = 5; attempts > 0 && !began && !returned; --attempts) {
    std::string record;
    while (record.empty() && !returned) {
      std::istringstream log(installation.log());
      for (std::string line; std::getline(log, line) && record.empty();)
        if (line.find(" | " + attempts_left(attempts)) != std::string::npos)
          record = line;
      std::this_thread::sleep_for(1ms);
    }
    if (!record.empty() && std::chrono::system_clock::now() - stamp_of(record) < pause / 2) {
      began = stamp_of(record);
      manager->kill();
    }
  }
  waiting.join();
  ASSERT_TRUE(began) << "no pause was seen early enough to end the manager in it\n"
                     << installation.log();
  EXPECT_LT(returned_at - *began, pause) << installation.log();
}

TEST(Manager, TheStartedManagerOutlivesTheUpdaterAndMayKeepWriting) {
  test::Installation installation;
  installation.install_manager();
  test::set_environment("NORVO_STANDIN_LIFETIME_MS", "1500");
  test::set_environment("NORVO_STANDIN_CHATTER", "1");
  int status = installation.run();
  test::set_environment("NORVO_STANDIN_LIFETIME_MS", "0");
  test::set_environment("NORVO_STANDIN_CHATTER", "0");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(installation.manager_starts(1), 1);
  auto deadline = std::chrono::steady_clock::now() + test::scaled(10s);
  while (!installation.manager_noted("exited") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(installation.manager_noted("exited"));
  EXPECT_FALSE(installation.manager_noted("write failed"));
}

} // namespace
