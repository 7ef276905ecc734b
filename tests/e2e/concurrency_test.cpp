// Runs that meet others: a second updater started at the same moment, and a
// run killed while it holds the installation.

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
    EXPECT_EQ(count_of(messages, "Norvo manager was updated to 7.0 version"), 1);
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

// A lock file that cannot be used must not keep the manager from coming back.
TEST(Concurrency, WithoutAUsableLockFileTheRunGoesOn) {
  test::Installation installation;
  const Files updated = stage_many(installation, 2);
  std::filesystem::create_directory(installation.at(".updater_lock"));
  EXPECT_EQ(installation.run(), 0);
  const Lines messages = installation.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[1].rfind("the lock file .updater_lock cannot be used (", 0), 0u)
      << installation.log();
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.files(), updated);
}

} // namespace
