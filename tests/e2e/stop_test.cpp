// The real updater asked to stop halfway through an update of a few thousand
// files, as a user or the system asks it (a signal on POSIX, a console event
// on Windows), and with a console that nobody reads, or that is read slowly.

#include "support/records.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using test::contains;
using test::LAUNCHED;
using test::RESTORED;

using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

/// The names that `actual` and `expected` hold differently, for a failure's message.
std::string differences(const Files &actual, const Files &expected) {
  std::string text;
  for (const auto &[name, contents] : actual)
    if (auto found = expected.find(name); found == expected.end() || found->second != contents)
      text.append(" ").append(name).append("=").append(contents);
  for (const auto &[name, contents] : expected)
    if (!actual.count(name))
      text += " missing " + name;
  return text;
}

/// How many moves the log shows.
int moves_logged(const test::Installation &installation) {
  const std::vector<std::string> messages = installation.messages();
  return static_cast<int>(std::count_if(messages.begin(), messages.end(), [](const auto &line) {
    return line.rfind(test::record_start(records::MOVED), 0) == 0;
  }));
}

/// The record of a request to stop taken up in the moves, if any.
std::string stop_record(const std::vector<std::string> &messages, const std::string &request) {
  const std::string starts[] = {test::record(records::STOP_BEFORE_MOVES, request),
                                test::record_start(records::STOP_FINISHING, request),
                                test::record_start(records::STOP_UNDOING, request),
                                test::record(records::STOP_LATE, request)};
  for (const std::string &line : messages)
    for (const std::string &start : starts)
      if (line.rfind(start, 0) == 0)
        return line;
  return {};
}

/// Waits until the log shows `moves` moves, or `updater` has ended, or a
/// bound passes.
void wait_for_moves(const test::Installation &installation, test::Child &updater, int moves) {
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(60s);
  while (moves_logged(installation) < moves && updater.running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
}

// Asked to stop (twice: the second request changes nothing) once the log
// shows the first moves, the run ends the installation wholly old or wholly
// new, says which, starts the manager and ends with status 0. Asked this
// early, the way back is the shorter one; a later request, which finishes
// the moves, is tested on the disk model.
TEST(Stop, AskedToStopDuringTheMovesTheRunEndsWithTheInstallationWhole) {
  const int files = test::on_windows() ? 1500 : 3000;
  if (test::stop_requests().empty())
    GTEST_SKIP() << "no console to send a console event from (the Wine suite sends SIGINT)";
  for (const std::string &request : test::stop_requests()) {
    SCOPED_TRACE(request);
    test::Installation installation;
    const Files updated = installation.stage_large_update(files, 50, "7.0");
    const Files before = installation.files();

    test::Child updater(test::updater_program(), {}, installation.base(),
                        installation.base().parent_path() / "console.txt");
    wait_for_moves(installation, updater, 10);
    ASSERT_TRUE(updater.ask_to_stop(request)) << installation.log();
    updater.ask_to_stop(request);
    EXPECT_EQ(updater.wait(test::scaled(120s)), 0);

    const std::vector<std::string> messages = installation.messages();
    const std::string record = stop_record(messages, request);
    ASSERT_NE(record, "") << installation.log();
    if (record.rfind(test::record_start(records::STOP_UNDOING, request), 0) == 0) {
      // The package and the marker stay for the next run, which applies them.
      EXPECT_EQ(differences(installation.files(), before), "");
      EXPECT_TRUE(contains(messages, RESTORED)) << installation.log();
    } else {
      EXPECT_EQ(differences(installation.files(), updated), "");
      EXPECT_TRUE(contains(messages, test::updated_to("7.0"))) << installation.log();
    }
    EXPECT_FALSE(installation.has(".updater_journal"));
    EXPECT_TRUE(contains(messages, LAUNCHED)) << installation.log();
    EXPECT_EQ(installation.manager_starts(1), 1);
    if (HasFailure())
      break;
  }
}

// A SIGHUP that the caller has the updater ignore (started under `nohup`, so
// that it outlives its terminal) is no request to stop: the update goes on to
// its end. Not ignored, the same signal stops it.
TEST(Stop, AHangupThatTheCallerIgnoresIsNoRequestToStop) {
  if (test::on_windows())
    GTEST_SKIP() << "Windows has no SIGHUP";
  for (const bool ignored : {true, false}) {
    SCOPED_TRACE(ignored ? "SIGHUP ignored" : "SIGHUP not ignored");
    test::Installation installation;
    const Files updated = installation.stage_large_update(3000, 50, "7.0");
    std::optional<test::HangupIgnored> hangup_ignored;
    if (ignored) {
      hangup_ignored.emplace();
      ASSERT_TRUE(hangup_ignored->active());
    }
    test::Child updater(test::updater_program(), {}, installation.base(),
                        installation.base().parent_path() / "console.txt");
    hangup_ignored.reset();
    wait_for_moves(installation, updater, 10);
    ASSERT_TRUE(updater.ask_to_stop("SIGHUP")) << installation.log();
    EXPECT_EQ(updater.wait(test::scaled(120s)), 0);

    const std::vector<std::string> messages = installation.messages();
    EXPECT_EQ(!stop_record(messages, "SIGHUP").empty(), !ignored) << installation.log();
    if (ignored) {
      EXPECT_EQ(differences(installation.files(), updated), "");
      EXPECT_TRUE(contains(messages, test::updated_to("7.0"))) << installation.log();
    }
    EXPECT_TRUE(contains(messages, LAUNCHED)) << installation.log();
    EXPECT_EQ(installation.manager_starts(1), 1);
    if (HasFailure())
      break;
  }
}

// A console that nobody reads (a launcher that collects the output when the
// program ends) holds no run: the update of a few thousand files ends, the
// manager starts, and the log file has every record, with a note of what the
// console left out.
TEST(Stop, AConsoleThatNobodyReadsHoldsNoRun) {
  test::Installation installation;
  const Files updated = installation.stage_large_update(3000, 50, "7.0");
  test::UnreadPipe console(installation.base().parent_path());
  ASSERT_TRUE(console.active());
  test::Child updater(test::updater_program(), {}, installation.base(), console.path());
  EXPECT_EQ(updater.wait(test::scaled(120s)), 0);

  EXPECT_EQ(differences(installation.files(), updated), "");
  EXPECT_EQ(installation.manager_starts(1), 1);
  EXPECT_EQ(moves_logged(installation), 3000);
  const std::vector<std::string> messages = installation.messages();
  EXPECT_TRUE(contains(messages, LAUNCHED)) << installation.log();
  const auto dropped = std::find_if(messages.begin(), messages.end(), [](const auto &line) {
    return line.find(test::record_end(records::CONSOLE_DROPS)) != std::string::npos;
  });
  EXPECT_NE(dropped, messages.end()) << installation.log();
  EXPECT_EQ(dropped, messages.end() - 1);
}

// A console read slowly (a launcher that takes 4 KiB of the pipe at a time,
// and sleeps between) takes each record within half a second, yet would
// hold an update of a few thousand files for many seconds: the run ends
// while the reader is still far behind, the console shows whole records
// and leaves the rest out, and the log file has every record and says how
// many the console left out.
TEST(Stop, AConsoleReadSlowlyHoldsNoUpdate) {
  test::Installation installation;
  const Files updated = installation.stage_large_update(3000, 50, "7.0");
  test::UnreadPipe console(installation.base().parent_path());
  ASSERT_TRUE(console.active());
  test::Child updater(test::updater_program(), {}, installation.base(), console.path());
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(120s);
  while (updater.running() && std::chrono::steady_clock::now() < deadline) {
    shown += console.take(4096);
    std::this_thread::sleep_for(450ms);
  }
  const std::size_t shown_by_the_end = shown.size();
  EXPECT_EQ(updater.wait(0s), 0);
  for (std::string more = console.take(1 << 16); !more.empty(); more = console.take(1 << 16))
    shown += more;

  EXPECT_EQ(differences(installation.files(), updated), "");
  EXPECT_EQ(installation.manager_starts(1), 1);
  EXPECT_EQ(moves_logged(installation), 3000);
  const std::string log = installation.log();
  EXPECT_LT(shown_by_the_end, log.size() / 2) << "the run waited for the reader";

  const std::vector<std::string> messages = installation.messages();
  ASSERT_GE(messages.size(), 2U);
  const std::string &drops = messages.back();
  ASSERT_NE(drops.find(test::record_end(records::CONSOLE_DROPS)), std::string::npos) << log;
  // The note says why: the many short waits together, or (where the reader
  // fell quiet for the whole half second, as on a loaded machine) one.
  const int bound = static_cast<int>(RunLog::CONSOLE_BOUND.count());
  EXPECT_EQ(contains(messages, test::record(records::CONSOLE_SLOW, bound)) +
                contains(messages, test::record(records::CONSOLE_HELD, bound)),
            1)
      << log;
  const int left_out = std::stoi(drops);
  // The console's lines are whole lines of the file, in its order; with
  // those left out, they are the file's but for its two notes on the console.
  const std::vector<std::string> console_lines = test::messages_of(shown);
  auto next = messages.begin();
  for (const std::string &line : console_lines) {
    next = std::find(next, messages.end(), line);
    ASSERT_NE(next, messages.end()) << "not a line of the log: " << line;
    ++next;
  }
  EXPECT_GT(left_out, 0);
  EXPECT_EQ(console_lines.size() + static_cast<std::size_t>(left_out), messages.size() - 2);
}

} // namespace
