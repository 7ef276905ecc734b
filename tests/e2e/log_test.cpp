// The log as an operator reads it: bounded in size, safe to print in a
// terminal, exact about what failed, and plain about an update that a
// crashed run left complete.

#include "support/records.h"
#include "support/scratch.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <thread>

namespace {

using test::BANNER;
using test::contains;
using test::LAUNCHED;
using test::UPDATING_FAILED;

using Lines = std::vector<std::string>;

const std::string NO_PACKAGE = test::record(records::PACKAGE_DIR_MISSING);
const std::string CANNOT_LAUNCH = test::record(records::LAUNCH_IMPOSSIBLE);
const std::string FINISHING = test::record(records::INTERRUPTED_COMMITTED);
const std::string REPORTED_BEFORE = test::record(records::INTERRUPTED_REPORTED);
const std::string MOVED_ASIDE =
    test::record(records::LOG_FILE_MOVED_ASIDE, "updater.log", "updater.log.1");

/// Stages an update of `count` files, each new, "<folder>file<i>.dll";
/// returns them as the package holds them.
std::map<std::string, std::string> stage_new_files(test::Installation &installation,
                                                   const std::string &folder, int count) {
  std::string list;
  std::map<std::string, std::string> package;
  for (int i = 0; i < count; ++i) {
    const std::string name = folder + "file" + std::to_string(i) + ".dll";
    list += name + "\n";
    package[name] = "new";
  }
  installation.stage(list, "2.0", package);
  return package;
}

/// One installation for one case, and whatever fault it is given.
struct Scene {
  test::Installation installation;
  std::unique_ptr<test::FullVolume> full_volume; // goes before the installation
  std::unique_ptr<test::Child> manager;          // likewise
};

struct LogCase {
  std::string name; // a test name: letters and digits only
  /// Sets the scene up before the run; gives why the case cannot run here.
  std::function<std::string(Scene &)> prepare;
  /// Looks at what the run left.
  std::function<void(Scene &)> check;
};

void PrintTo(const LogCase &c, std::ostream *out) { *out << c.name; }

/// The details line that follows the first record `message`, or "".
std::string details_after(const Lines &messages, const std::string &message) {
  auto found = std::find(messages.begin(), messages.end(), message);
  return found == messages.end() || found + 1 == messages.end() ? "" : found[1];
}

enum class KilledAt { commit, launch };

/// Stages a one-file update and leaves it as a run killed right after its
/// commit leaves it: every file in place, the journal committed, the
/// clean-up not done; or killed right after it started the manager: the
/// package gone too, the kept originals and the journal left.
void crash_after(KilledAt killed_at, const test::Installation &installation,
                 const std::string &version) {
  installation.install_manager();
  installation.write("app.dll", "old");
  installation.stage("app.dll\n", version, {{"app.dll", "new"}});
  const test::Path &base = installation.base();
  UpdateTransaction transaction({base, base / PACKAGE_FOLDER_NAME, base / JOURNAL_FILE_NAME,
                                 base / BACKUP_FOLDER_NAME, base / DONE_PACKAGE_NAME});
  ASSERT_FALSE(transaction.begin({"app.dll"}, version));
  ASSERT_FALSE(transaction.apply(0));
  ASSERT_FALSE(transaction.commit());
  if (killed_at == KilledAt::launch) {
    ASSERT_FALSE(transaction.discard_package());
  }
  // Killed as it wrote its journal again: the temporary file just made.
  installation.write(std::string(JOURNAL_FILE_NAME) + ".tmp", "");
}

void expect_finished(const test::Installation &installation) {
  EXPECT_EQ(installation.read("app.dll"), "new");
  EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME));
  EXPECT_FALSE(installation.has(std::string(JOURNAL_FILE_NAME) + ".tmp"));
  EXPECT_FALSE(installation.has(BACKUP_FOLDER_NAME));
  EXPECT_FALSE(installation.has(DONE_PACKAGE_NAME));
}

std::vector<LogCase> log_cases() {
  std::vector<LogCase> cases;

  // 3 MiB of earlier runs: they move to updater.log.1 whole, replacing an
  // older one, and the run's records all go to a new updater.log.
  {
    auto old_log = std::make_shared<std::string>();
    while (old_log->size() < (3U << 20))
      *old_log += "2026-01-01 00:00:00,000 | an earlier run's record\n";
    const Lines first_run{BANNER, MOVED_ASIDE, NO_PACKAGE, LAUNCHED};
    cases.push_back({"ALogOfThreeMebibytes",
                     [old_log](Scene &scene) {
                       scene.installation.install_manager();
                       scene.installation.write("updater.log", *old_log);
                       scene.installation.write("updater.log.1", "an older file\n");
                       return "";
                     },
                     [old_log, first_run](Scene &scene) {
                       const test::Installation &installation = scene.installation;
                       EXPECT_EQ(installation.messages(), first_run);
                       EXPECT_TRUE(installation.read("updater.log.1") == *old_log);
                       // Below the bound, the next run appends as ever.
                       EXPECT_EQ(installation.run(), 0);
                       Lines both_runs = first_run;
                       both_runs.insert(both_runs.end(), {BANNER, NO_PACKAGE, LAUNCHED});
                       EXPECT_EQ(installation.messages(), both_runs);
                       EXPECT_TRUE(installation.read("updater.log.1") == *old_log);
                     }});
  }

  // The bound itself: a log of exactly 1 MiB stays where it is and grows;
  // one byte more and it is moved aside.
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    const bool moved = size > (std::size_t{1} << 20);
    cases.push_back({moved ? "ALogOfAMebibyteAndAByte" : "ALogOfExactlyAMebibyte",
                     [size](Scene &scene) {
                       scene.installation.install_manager();
                       scene.installation.write("updater.log", std::string(size - 1, 'x') + "\n");
                       return "";
                     },
                     [size, moved](Scene &scene) {
                       const test::Installation &installation = scene.installation;
                       EXPECT_EQ(installation.has("updater.log.1"), moved);
                       const std::string log = installation.log();
                       const std::string earlier = std::string(size - 1, 'x') + "\n";
                       EXPECT_EQ(log.rfind(earlier, 0) == 0, !moved) << log.size();
                       EXPECT_EQ(contains(installation.messages(), MOVED_ASIDE), moved);
                     }});
  }

  // A log past its bound that cannot be moved aside (a folder holds the
  // older log's name): the run says so, says nothing of earlier records in
  // updater.log.1, and goes on appending.
  cases.push_back({"ALogThatCannotBeMovedAside",
                   [](Scene &scene) {
                     scene.installation.install_manager();
                     scene.installation.write("updater.log", std::string(3U << 20, 'x') + "\n");
                     scene.installation.write("updater.log.1/kept.txt", "kept");
                     return "";
                   },
                   [](Scene &scene) {
                     const test::Installation &installation = scene.installation;
                     const std::string log = installation.log();
                     const std::string earlier = std::string(3U << 20, 'x') + "\n";
                     ASSERT_EQ(log.rfind(earlier, 0), 0U) << log.size();
                     const Lines messages = test::messages_of(log.substr(earlier.size()));
                     ASSERT_GE(messages.size(), 2U) << log.substr(earlier.size());
                     EXPECT_EQ(messages[0], BANNER);
                     EXPECT_EQ(
                         messages[1].rfind(test::record_start(records::LOG_FILE_NOT_MOVED_ASIDE,
                                                              "updater.log", "updater.log.1"),
                                           0),
                         0U)
                         << messages[1];
                     EXPECT_FALSE(contains(messages, MOVED_ASIDE));
                     EXPECT_EQ(messages.back(), LAUNCHED);
                     EXPECT_EQ(installation.read("updater.log.1/kept.txt"), "kept");
                   }});

  // Names that would drive a terminal (ESC sequences, BEL), a byte that is no
  // character, and a character that turns the text around: all shown as
  // escapes, in the file and on the console alike. An ordinary non-ASCII name
  // stays as it is. Windows refuses the controls in a file name, so there
  // the escapes are in the refusal's details.
  cases.push_back(
      {"AnEntryThatDrivesTheTerminal",
       [](Scene &scene) {
         const std::string evil = "evil\x1b[2J\x1b]0;owned\x07\x81.txt";
         scene.installation.install_manager();
         scene.installation.stage("caf\xc3\xa9.txt\n\xe2\x80\xaetxt.exe\n" + evil + "\n", "2.0",
                                  {{"caf\xc3\xa9.txt", "1"}, {"\xe2\x80\xaetxt.exe", "2"}});
         if (!test::on_windows()) // no such name can be made there
           scene.installation.write("files_to_update/" + evil, "3");
         return "";
       },
       [](Scene &scene) {
         const test::Installation &installation = scene.installation;
         const std::string log = installation.log();
         EXPECT_EQ(log.find_first_of(std::string("\x1b\x07\x81\0", 4)), std::string::npos) << log;
         EXPECT_NE(log.find("evil\\x1b[2J\\x1b]0;owned\\x07\\x81.txt"), std::string::npos) << log;
         EXPECT_TRUE(contains(installation.messages(), test::moved("caf\xc3\xa9.txt"))) << log;
         // In a Windows code page, these three bytes are three characters.
         if (!test::on_windows()) {
           EXPECT_TRUE(contains(installation.messages(), test::moved("\\xe2\\x80\\xaetxt.exe")))
               << log;
         }
         EXPECT_EQ(installation.console(), log);
       }});

  // An update of hundreds of files: the console, a file here, takes the
  // records of the moves in blocks, and still shows every record of the
  // log, in its order, the last one included.
  cases.push_back({"HundredsOfMovesShowOnTheConsoleAsInTheLog",
                   [](Scene &scene) {
                     scene.installation.install_manager();
                     stage_new_files(scene.installation, "lib/", 300);
                     return "";
                   },
                   [](Scene &scene) {
                     const test::Installation &installation = scene.installation;
                     EXPECT_TRUE(contains(installation.messages(), test::moved("lib/file299.dll")))
                         << installation.log();
                     EXPECT_EQ(installation.console(), installation.log());
                   }});

  // A mebibyte of entry or version: the record keeps both ends of it and
  // says where and how much it cut; a version's final line break stays.
  const std::string mebibyte_entry(1 << 20, 'n');
  cases.push_back(
      {"AnEntryOfAMebibyte",
       [mebibyte_entry](Scene &scene) {
         scene.installation.install_manager();
         scene.installation.stage("a.txt\n" + mebibyte_entry + "\n", "2.0", {{"a.txt", "new"}});
         return "";
       },
       [](Scene &scene) {
         const Lines messages = scene.installation.messages();
         const std::string details = details_after(messages, UPDATING_FAILED);
         EXPECT_NE(details.find(std::string(2000, 'n') + test::record_start(records::TEXT_CUT)),
                   std::string::npos)
             << details.substr(0, 300);
         EXPECT_NE(details.find(test::record_end(records::TEXT_CUT) + std::string(2000, 'n')),
                   std::string::npos)
             << details.substr(0, 300);
         for (const std::string &message : messages)
           EXPECT_LT(message.size(), 9000U) << message.substr(0, 300);
         EXPECT_EQ(scene.installation.console(), scene.installation.log());
       }});
  cases.push_back(
      {"AVersionOfAMebibyte",
       [](Scene &scene) {
         scene.installation.install_manager();
         scene.installation.stage("a.txt\n", std::string(1 << 20, '7') + "\n", {{"a.txt", "new"}});
         return "";
       },
       [](Scene &scene) {
         const Lines messages = scene.installation.messages();
         const std::string record = test::record_start(records::UPDATED) + std::string(2048, '7') +
                                    test::record(records::TEXT_CUT, (std::size_t{1} << 20) + 1) +
                                    std::string(2047, '7');
         auto found = std::find(messages.begin(), messages.end(), record);
         ASSERT_NE(found, messages.end());
         ASSERT_NE(found + 1, messages.end());
         EXPECT_EQ(found[1], " version");
       }});

  // Each failure named by its cause. Windows itself reports a parent that is
  // a file as a path not found.
  cases.push_back(
      {"ADestinationWhoseParentIsAFile",
       [](Scene &scene) {
         scene.installation.install_manager();
         scene.installation.write("plain", "a file");
         scene.installation.stage("plain/b.txt\n", "2.0", {{"plain/b.txt", "new"}});
         return "";
       },
       [](Scene &scene) {
         const std::string details = details_after(scene.installation.messages(), UPDATING_FAILED);
         EXPECT_EQ(details.rfind(test::on_windows() ? "    not found: " : "    not a folder: ", 0),
                   0U)
             << details;
       }});
  // A log file that opens but takes no write: the banner is still the first
  // record on the console, and the warning follows it. A full volume of its
  // own holds the installation, so the log is a plain file, as any would be.
  cases.push_back(
      {"ALogFileOnAFullVolume",
       [](Scene &scene) {
         scene.full_volume = std::make_unique<test::FullVolume>(scene.installation.base());
         return scene.full_volume->active() ? ""
                                            : "this system lets no test mount a volume of its own";
       },
       [](Scene &scene) {
         EXPECT_EQ(test::messages_of(scene.installation.console()),
                   (Lines{BANNER,
                          test::record(records::LOG_FILE_UNWRITABLE,
                                       "write(\"updater.log\"): No space left on device"),
                          NO_PACKAGE, CANNOT_LAUNCH}));
       }});
  // The same through a link to /dev/full, as an operator might set it up.
  cases.push_back(
      {"ALogFileLinkedToDevFull",
       [](Scene &scene) -> std::string {
         std::error_code error;
         std::filesystem::create_symlink("/dev/full", scene.installation.at("updater.log"), error);
         if (test::on_windows() || error)
           return "this system has no /dev/full to link to";
         return "";
       },
       [](Scene &scene) {
         const Lines console = test::messages_of(scene.installation.console());
         ASSERT_EQ(console.size(), 4U) << scene.installation.console();
         EXPECT_EQ(console[0], BANNER);
         EXPECT_EQ(console[1].rfind(test::record_start(records::LOG_FILE_UNAVAILABLE), 0), 0U)
             << console[1];
         EXPECT_EQ(Lines(console.begin() + 2, console.end()), (Lines{NO_PACKAGE, CANNOT_LAUNCH}));
       }});

  // A run killed between its commit and its clean-up: the next run reports
  // the update with its version, kept in the journal, then goes on as ever.
  cases.push_back({"ACrashAfterTheCommit",
                   [](Scene &scene) {
                     crash_after(KilledAt::commit, scene.installation, "9.9\n");
                     return "";
                   },
                   [](Scene &scene) {
                     EXPECT_EQ(
                         scene.installation.messages(),
                         (Lines{BANNER, FINISHING, test::record_start(records::UPDATED) + "9.9",
                                test::record_end(records::UPDATED), NO_PACKAGE, LAUNCHED}));
                     expect_finished(scene.installation);
                   }});
  // The same, with another package staged since: the update reported is
  // the killed run's, and the package staged since is applied, never taken
  // for the killed run's and removed.
  cases.push_back(
      {"ACrashAfterTheCommitThenAnotherPackage",
       [](Scene &scene) {
         crash_after(KilledAt::commit, scene.installation, "9.9");
         scene.installation.stage("other.dll\n", "10.0", {{"other.dll", "other"}});
         return "";
       },
       [](Scene &scene) {
         const Lines messages = scene.installation.messages();
         EXPECT_EQ(std::count(messages.begin(), messages.end(), test::updated_to("9.9")), 1)
             << scene.installation.log();
         EXPECT_TRUE(contains(messages, test::updated_to("10.0"))) << scene.installation.log();
         EXPECT_EQ(scene.installation.read("other.dll"), "other");
         EXPECT_FALSE(scene.installation.has(PACKAGE_FOLDER_NAME));
         expect_finished(scene.installation);
       }});
  // A run killed after it started the manager, while it removed its kept
  // originals: the next run removes the rest without reporting the update
  // again, and without waiting for the manager that the killed run started.
  cases.push_back({"ACrashAfterTheLaunch",
                   [](Scene &scene) {
                     crash_after(KilledAt::launch, scene.installation, "9.9");
                     const test::Installation &installation = scene.installation;
                     scene.manager = std::make_unique<test::Child>(
                         installation.at("norvo_manager.exe"), std::vector<std::string>{"-1"},
                         installation.base(), installation.base().parent_path() / "manager.txt");
                     EXPECT_EQ(installation.manager_starts(1), 1);
                     return "";
                   },
                   [](Scene &scene) {
                     EXPECT_EQ(scene.installation.messages(),
                               (Lines{BANNER, REPORTED_BEFORE, NO_PACKAGE, LAUNCHED}));
                     expect_finished(scene.installation);
                     EXPECT_EQ(scene.installation.manager_starts(2), 2);
                   }});
  // A journal damaged on disk (here cut at the end of a line, its end line
  // lost) is not read: the installation is left as it is, the manager is not
  // started on what may be half updated, and the log says so.
  {
    auto before = std::make_shared<std::map<std::string, std::string>>();
    cases.push_back({"ADamagedJournal",
                     [before](Scene &scene) {
                       crash_after(KilledAt::commit, scene.installation, "9.9");
                       std::string journal = scene.installation.read(JOURNAL_FILE_NAME);
                       journal.erase(journal.rfind("end "));
                       scene.installation.write(JOURNAL_FILE_NAME, journal);
                       *before = scene.installation.files();
                       return "";
                     },
                     [before](Scene &scene) {
                       const Lines messages = scene.installation.messages();
                       ASSERT_EQ(messages.size(), 4U) << scene.installation.log();
                       EXPECT_EQ(messages[1], test::record(records::JOURNAL_UNREADABLE));
                       EXPECT_NE(messages[2].find(test::record_end(records::JOURNAL_NOT_READABLE)),
                                 std::string::npos);
                       EXPECT_EQ(messages[3], test::record(records::MANAGER_HELD_FOR_JOURNAL));
                       EXPECT_EQ(scene.installation.files(), *before);
                       EXPECT_EQ(scene.installation.manager_starts(0), 0);
                     }});
  }
  // An older updater's journal holds no version: the update is reported as
  // "new", as for an empty version file.
  cases.push_back({"ACrashAfterTheCommitOfAnOlderUpdater",
                   [](Scene &scene) {
                     crash_after(KilledAt::commit, scene.installation, "9.9");
                     std::string journal = scene.installation.read(JOURNAL_FILE_NAME);
                     journal.replace(0, journal.find('\n'), "norvo-updater-journal 1");
                     journal.erase(journal.find("version 9.9\n"), 12);
                     journal.erase(journal.rfind("end "));
                     scene.installation.write(JOURNAL_FILE_NAME, journal);
                     return "";
                   },
                   [](Scene &scene) {
                     EXPECT_EQ(
                         scene.installation.messages(),
                         (Lines{BANNER, FINISHING, test::updated_to("new"), NO_PACKAGE, LAUNCHED}));
                     expect_finished(scene.installation);
                   }});
  return cases;
}

class OperatorsLog : public ::testing::TestWithParam<LogCase> {};

TEST_P(OperatorsLog, TellsTheRunPlainly) {
  const LogCase &c = GetParam();
  Scene scene;
  const std::string skip = c.prepare(scene);
  if (HasFatalFailure())
    return;
  if (!skip.empty())
    GTEST_SKIP() << skip;
  EXPECT_EQ(scene.installation.run(), 0);
  c.check(scene);
}

INSTANTIATE_TEST_SUITE_P(Log, OperatorsLog, ::testing::ValuesIn(log_cases()),
                         [](const ::testing::TestParamInfo<LogCase> &info) {
                           return info.param.name;
                         });

// A clean-up that cannot remove something keeps the journal: it is what has
// the next run finish that clean-up, which it does once nothing stands in
// the way.
struct CleanUpCase {
  std::string name; // a test name: letters and digits only
  /// Sets the scene up; gives the file that no clean-up may remove.
  std::function<std::string(const test::Installation &)> prepare;
};

void PrintTo(const CleanUpCase &c, std::ostream *out) { *out << c.name; }

std::vector<CleanUpCase> clean_up_cases() {
  return {
      {"AFileLeftInThePackageOfAnUpdate",
       [](const test::Installation &installation) {
         installation.install_manager();
         installation.write("app.dll", "old");
         installation.stage("app.dll\n", "9.9", {{"app.dll", "new"}, {"unlisted.txt", "x"}});
         return std::string(PACKAGE_FOLDER_NAME) + "/unlisted.txt";
       }},
      {"AFileLeftInThePackageOfAnUpdateKilledAfterItsCommit",
       [](const test::Installation &installation) {
         installation.write(std::string(PACKAGE_FOLDER_NAME) + "/unlisted.txt", "x");
         crash_after(KilledAt::commit, installation, "9.9");
         return std::string(DONE_PACKAGE_NAME) + "/unlisted.txt";
       }},
      {"AKeptOriginalOfAnUpdateKilledAfterTheLaunch",
       [](const test::Installation &installation) {
         crash_after(KilledAt::launch, installation, "9.9");
         return std::string(BACKUP_FOLDER_NAME) + "/0/0";
       }},
  };
}

class CleanUp : public ::testing::TestWithParam<CleanUpCase> {};

TEST_P(CleanUp, ThatFailsKeepsTheJournalForTheNextRunToFinish) {
  test::Installation installation;
  const std::string kept = GetParam().prepare(installation);
  if (HasFatalFailure())
    return;
  auto blocker = std::make_unique<test::ReplaceBlocker>(installation.at(kept));
  if (!blocker->active())
    GTEST_SKIP() << "this system lets no test keep a file from being removed";

  EXPECT_EQ(installation.run(), 0);
  Lines messages = installation.messages();
  EXPECT_TRUE(contains(messages, test::REMOVING_FAILED)) << installation.log();
  EXPECT_EQ(installation.read("app.dll"), "new");
  EXPECT_TRUE(installation.has(JOURNAL_FILE_NAME)) << installation.log();
  const auto first_run = static_cast<std::ptrdiff_t>(messages.size());

  // Each run while the file stays says so again, and nothing more: the
  // update is reported once, and no run after it takes it for interrupted.
  EXPECT_EQ(installation.run(), 0);
  blocker.reset();
  EXPECT_EQ(installation.run(), 0);
  messages = installation.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), test::REMOVING_FAILED), 2)
      << installation.log();
  EXPECT_LE(std::count(messages.begin(), messages.end(), test::updated_to("9.9")), 1)
      << installation.log();
  for (auto line = messages.begin() + first_run; line != messages.end(); ++line) {
    EXPECT_NE(*line, FINISHING) << installation.log();
    EXPECT_NE(*line, REPORTED_BEFORE) << installation.log();
  }
  expect_finished(installation);
  EXPECT_FALSE(installation.has(PACKAGE_FOLDER_NAME));
}

INSTANTIATE_TEST_SUITE_P(Log, CleanUp, ::testing::ValuesIn(clean_up_cases()),
                         [](const ::testing::TestParamInfo<CleanUpCase> &info) {
                           return info.param.name;
                         });

// With no log file to tell whether its success record was written (a folder
// stands in its place), a run killed while it watches the manager that it
// started has its journal say already that the update is reported: the next
// run tells the console that update once, not twice.
TEST(Console, WithoutALogFileAnUpdateKilledAfterTheManagersStartIsReportedOnce) {
  test::Installation installation;
  installation.install_manager();
  installation.write("app.dll", "old");
  installation.write("updater.log/theirs.txt", "theirs");
  installation.stage("app.dll\n", "3.0", {{"app.dll", "new"}});
  // The manager runs through the whole of its watch.
  test::set_environment("NORVO_STANDIN_LIFETIME_MS", "-1");
  {
    test::Child run(test::updater_program(), {}, installation.base(),
                    installation.base().parent_path() / "console.txt");
    const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(60));
    while (!contains(test::messages_of(installation.console()), LAUNCHED) && run.running() &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(run.running()) << installation.console();
    run.kill();
  }
  test::set_environment("NORVO_STANDIN_LIFETIME_MS", "0");
  EXPECT_EQ(installation.run(), 0);
  const Lines console = test::messages_of(installation.console());
  EXPECT_EQ(std::count(console.begin(), console.end(), test::updated_to("3.0")), 1)
      << installation.console();
  EXPECT_EQ(installation.read("app.dll"), "new");
  EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME)) << installation.console();
}

// A console that is a pipe whose reader has gone (a script that stopped
// reading) fails every write to it; the run goes on to its end all the same,
// and its log is whole.
TEST(Console, APipeWithoutAReaderStopsNoRun) {
  if (test::on_windows())
    GTEST_SKIP() << "a write to such a pipe sends no signal there";
  test::Installation installation;
  installation.install_manager();
  const std::map<std::string, std::string> package = stage_new_files(installation, "", 200);
  test::InheritedPipe console;
  ASSERT_TRUE(console.active());
  test::Child run(test::updater_program(), {}, installation.base(), console.writer_path());
  console.close_reader();
  console.close_writer();
  EXPECT_EQ(run.wait(test::scaled(std::chrono::seconds(60))), 0);
  const Lines messages = installation.messages();
  for (const auto &[name, contents] : package)
    EXPECT_TRUE(contains(messages, test::moved(name))) << name;
  EXPECT_TRUE(contains(messages, test::updated_to("2.0"))) << installation.log();
  EXPECT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), LAUNCHED) << installation.log();
}

} // namespace
