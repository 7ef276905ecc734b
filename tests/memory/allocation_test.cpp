// Memory running out at each allocation of a run in turn. The real run, as
// `main` makes it, goes through an update of a dozen files in a scratch
// installation, in a child process whose allocator refuses allocation N:
// once (a shortage that passes), or from N on (memory gone for good). After
// each, the child has ended well, the records and the manager's starts agree
// with what is on disk, and a clean run leaves the installation whole.

#include "dozen_files.h"
#include "failing_allocator.h"
#include "norvo_manager_updater.h"
#include "platform/process_setup.h"
#include "support/records.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace {

using test::dozen::Files;
using test::dozen::FOREIGN;
using test::dozen::new_files;
using test::dozen::old_files;
using test::dozen::VERSION;
using test::dozen::whole;

/// The installation's own files.
Files installed(const test::Installation &installation) {
  return test::dozen::installed(installation.files());
}

class Scene {
public:
  // The managers that the runs start outlive them: they come to this
  // process, which waits for each without polling.
  Scene() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    installation_.install_manager();
  }

  /// The installation as before the update, the package staged.
  void reset() {
    for (const auto &entry : std::filesystem::directory_iterator(installation_.base()))
      if (entry.path().filename() != MANAGER_FILE_NAME)
        std::filesystem::remove_all(entry.path());
    for (const auto &[name, contents] : old_files())
      installation_.write(name, contents);
    installation_.stage(test::dozen::list(), VERSION, test::dozen::package());
    installation_.write(REBOOT_MARKER_NAME, "");
    std::filesystem::remove(console_);
    seen_ = 0;
  }

  /// Runs the updater's whole program in a child process whose allocations
  /// from now on are refused as `refuse` says; the child's exit status, -1
  /// when it did not end by itself.
  template <typename Refuse> int run_in_child(Refuse refuse) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int console = ::open(console_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(console, STDERR_FILENO);
      if (::chdir(installation_.base().c_str()) != 0)
        ::_exit(99);
      refuse();
      platform::prepare_process();
      run_updater();
      test::allow_allocations();
      ::_exit(0);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
      return -1;
    return WEXITSTATUS(status);
  }

  /// How many allocations a whole run makes.
  long allocations_of_a_run() {
    reset();
    const pid_t child = ::fork();
    if (child == 0) {
      const int console = ::open("/dev/null", O_WRONLY);
      ::dup2(console, STDERR_FILENO);
      if (::chdir(installation_.base().c_str()) != 0)
        ::_exit(255);
      test::count_allocations();
      platform::prepare_process();
      run_updater();
      const long counted = test::allow_allocations();
      // Told through a file: an exit status is too narrow.
      test::write_file(installation_.base().parent_path() / "allocations.txt",
                       std::to_string(counted));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    wait_for_managers(1);
    return std::atol(
        test::read_file(installation_.base().parent_path() / "allocations.txt").c_str());
  }

  /// The console's text, where every record goes, and its records.
  std::string console() const { return test::read_file(console_); }
  std::vector<std::string> records() const { return test::messages_of(console()); }

  /// Waits for the end of the `launched` managers that runs have started
  /// since the last call (this process adopts them as their runs end);
  /// how many started, as the managers noted it. A manager that no run
  /// recorded is still there for the next call to find.
  int wait_for_managers(int launched) {
    int ended = 0;
    for (int status = 0; ended<launched && ::waitpid(-1, &status, 0)> 0;)
      ++ended;
    return static_cast<int>(test::manager_notes(installation_.base(), "started").size()) - seen_;
  }

  /// Whether a manager that no record tells of has been started.
  bool unrecorded_manager() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) != -1;
  }

  /// Takes the managers noted so far as seen.
  void forget_managers() {
    seen_ = static_cast<int>(test::manager_notes(installation_.base(), "started").size());
  }

  const test::Installation &installation() const { return installation_; }

private:
  test::Installation installation_;
  test::Path console_ = installation_.base().parent_path() / "console.txt";
  int seen_ = 0;
};

int count(const std::vector<std::string> &records, const std::string &record) {
  return static_cast<int>(std::count(records.begin(), records.end(), record));
}

/// The records claim nothing that did not happen: a finished update, an
/// undone one.
void check_claims(const std::vector<std::string> &records, const Files &after) {
  const bool updated =
      test::contains(records, test::updated_to(VERSION)) ||
      test::contains(records, std::string(records::UPDATED.text()) + records::RECORD_CUT.text());
  EXPECT_TRUE(!updated || after == new_files());
  EXPECT_TRUE(!test::contains(records, test::RESTORED) || after == old_files());
}

/// How many managers the run started: as many as its records say, at most one.
int check_managers(Scene &scene, const std::vector<std::string> &records) {
  const int launched = count(records, test::LAUNCHED);
  EXPECT_LE(launched, 1);
  const int starts = scene.wait_for_managers(launched);
  EXPECT_EQ(starts, launched) << "the records and the manager's starts disagree";
  EXPECT_FALSE(scene.unrecorded_manager()) << "a manager was started that no record tells of";
  scene.forget_managers();
  return starts;
}

/// What the run that memory failed left: its records, the managers that it
/// started and the installation agree, and no manager runs on a mixed one.
/// Whether it left a journal or a package for a later run.
bool check_failed_run(Scene &scene, bool for_good) {
  const std::vector<std::string> records = scene.records();
  const int starts = check_managers(scene, records);
  const Files after = installed(scene.installation());
  const bool journal = scene.installation().has(JOURNAL_FILE_NAME);
  if (!for_good) {
    EXPECT_EQ(starts, 1) << "a shortage that passes still starts the manager";
    EXPECT_TRUE(scene.installation().has("updater.log"));
  }
  EXPECT_TRUE(starts == 0 || whole(after)) << "the manager started on a mixed installation";
  EXPECT_TRUE(journal || whole(after)) << "no journal is left to finish a mixed installation";
  check_claims(records, after);
  EXPECT_FALSE(scene.installation().has(SET_ASIDE_FOLDER_NAME));
  return journal || scene.installation().has(PACKAGE_FOLDER_NAME);
}

void check_run(Scene &scene, long index, bool for_good) {
  SCOPED_TRACE((for_good ? "every allocation refused from " : "allocation refused: ") +
               std::to_string(index));
  scene.reset();
  const int status =
      scene.run_in_child([index, for_good] { test::refuse_allocation(index, for_good); });
  ASSERT_EQ(status, 0) << "the run did not end well\n" << scene.console();
  // A clean run afterwards leaves the installation whole, the other
  // program's file as it was. Where the run left no journal and no package
  // behind, it would only start the manager.
  if (check_failed_run(scene, for_good)) {
    EXPECT_EQ(scene.installation().run(), 0);
    EXPECT_EQ(scene.wait_for_managers(1), 1);
  }
  const Files finished = installed(scene.installation());
  EXPECT_TRUE(whole(finished));
  EXPECT_FALSE(scene.installation().has(JOURNAL_FILE_NAME));
  EXPECT_EQ(finished.at("lib/foreign.cfg"), FOREIGN.at("lib/foreign.cfg"));
}

/// Which allocations a test refuses, each in turn: every `SHARDS`-th from
/// `first`, once or for good. The shards run as tests of their own, so that
/// each ends well within its time-out on a busy machine.
struct Refusals {
  bool for_good;
  long first;
};
constexpr long SHARDS = 8;

class EveryAllocation : public ::testing::TestWithParam<Refusals> {};

TEST_P(EveryAllocation, RefusedTheRunEndsWellAndLeavesNoMixedInstallationRunning) {
  const Refusals refusals = GetParam();
  // On a memory file system a run's flushes cost nothing.
  if (std::filesystem::is_directory("/dev/shm"))
    test::set_environment("TMPDIR", "/dev/shm");
  Scene scene;
  const long allocations = scene.allocations_of_a_run();
  ASSERT_GT(allocations, 100);
  // A run takes more or fewer allocations as it goes another way, and as
  // more or fewer processes run beside it.
  for (long index = refusals.first; index < allocations + allocations / 10; index += SHARDS) {
    check_run(scene, index, refusals.for_good);
    if (HasFailure())
      return;
  }
}

std::vector<Refusals> every_shard() {
  std::vector<Refusals> shards;
  for (const bool for_good : {false, true})
    for (long first = 0; first < SHARDS; ++first)
      shards.push_back({for_good, first});
  return shards;
}

INSTANTIATE_TEST_SUITE_P(OnceOrForGood, EveryAllocation, ::testing::ValuesIn(every_shard()),
                         [](const ::testing::TestParamInfo<Refusals> &info) {
                           return std::string(info.param.for_good ? "ForGood" : "Once") +
                                  std::to_string(info.param.first);
                         });

} // namespace
