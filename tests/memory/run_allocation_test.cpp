// Memory running out at each allocation of a run in turn, in this process: the
// run's order (`RunProtocol::run`) updates a dozen files on the disk model and
// in a real scratch folder, while the failing allocator refuses allocation N
// of it: once (a shortage that passes), or from N on (memory gone for good).
// The manager is a stand-in in memory, and the records are what the run
// tells; neither allocates on the run's account. After each run, nothing
// escaped it, it started the manager once or held it back and never started
// it on a mixed installation, what it told happened, and another program's
// file is as it was; then a clean run leaves the installation whole.

#include "dozen_files.h"
#include "failing_allocator.h"
#include "package.h"
#include "run_protocol.h"
#include "support/forwarding_folder.h"
#include "support/scratch.h"
#include "unit/disk_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace {

using test::dozen::Files;
using test::dozen::new_files;
using test::dozen::old_files;
using test::dozen::whole;

const char MANAGER[] = "the manager's executable";

/// An installation with the update staged, and the folder that a run is given.
class Scene {
public:
  virtual ~Scene() = default;
  /// The installation as before the update: the old files, the manager, the
  /// package and the reboot marker.
  virtual void reset() = 0;
  /// The folder that a run works through, made afresh.
  virtual std::shared_ptr<platform::BaseFolder> folder() = 0;
  /// The installation's own files (see `test::dozen::installed`), by path
  /// with "/" between steps.
  virtual Files installed() const = 0;
  /// A file's contents; empty when it cannot be read.
  virtual std::string read(const std::string &relative) const = 0;
  virtual bool has(const std::string &relative) const = 0;
  const platform::Path &base() const { return base_; }

  /// The files at the update's paths and the other program's, read one by
  /// one: `installed` but for a file put anywhere else, and quicker.
  Files at_known_paths() const {
    Files files;
    for (const Files &known : {old_files(), new_files()})
      for (const auto &[name, contents] : known)
        if (!files.count(name))
          if (std::string now = read(name); !now.empty())
            files[name] = std::move(now);
    return files;
  }

protected:
  Scene() { std::filesystem::create_directories(base_); }
  /// Every file as before the update, by path with "/" between steps.
  static Files staged() {
    Files files = old_files();
    files[MANAGER_FILE_NAME] = MANAGER;
    files[REBOOT_MARKER_NAME] = "";
    const std::string package = PACKAGE_FOLDER_NAME;
    for (const auto &[name, contents] : test::dozen::package())
      files[package + "/" + name] = contents;
    files[package + "/" + LIST_FILE_NAME] = test::dozen::list();
    files[package + "/" + VERSION_FILE_NAME] = test::dozen::VERSION;
    return files;
  }

private:
  test::ScratchDir scratch_;
  platform::Path base_ = scratch_.path() / "Norvo Manager";
};

/// The installation on the disk model. Its calls stand in for the system's,
/// whose memory is not the run's: they allocate uncounted, and only what the
/// run passes to them and takes from them is the run's.
class ModelScene : public Scene {
public:
  explicit ModelScene(test::DiskModel::Volume volume) : volume_(volume) {}

  void reset() override {
    disk_ = std::make_shared<test::DiskModel>(base(), volume_);
    for (const auto &[name, contents] : staged())
      disk_->add_file(name, contents);
  }
  std::shared_ptr<platform::BaseFolder> folder() override {
    return std::make_shared<test::BasicForwardingFolder<test::UncountedAllocations>>(base(), disk_);
  }
  Files installed() const override { return test::dozen::installed(disk_->files()); }
  std::string read(const std::string &relative) const override {
    auto contents = disk_->read_file(relative, 1 << 20);
    return contents ? *contents : std::string();
  }
  bool has(const std::string &relative) const override { return disk_->exists(relative); }

private:
  test::DiskModel::Volume volume_;
  std::shared_ptr<test::DiskModel> disk_;
};

/// The installation in a real scratch folder, through the real folder.
class RealScene : public Scene {
public:
  void reset() override {
    std::filesystem::remove_all(base());
    const Files files = staged();
    for (const auto &[name, contents] : files)
      std::filesystem::create_directories(at(name).parent_path());
    for (const auto &[name, contents] : files)
      std::ofstream(at(name), std::ios::binary) << contents;
  }
  std::shared_ptr<platform::BaseFolder> folder() override {
    return platform::real_base_folder(base());
  }
  Files installed() const override {
    Files files;
    for (auto it = std::filesystem::recursive_directory_iterator(base());
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string relative = it->path().lexically_relative(base()).generic_string();
      if (it.depth() == 0 && test::dozen::installed({{relative, ""}}).empty())
        it.disable_recursion_pending(); // the updater's own
      else if (it->is_regular_file())
        files[relative] = test::read_file(it->path());
    }
    return files;
  }
  std::string read(const std::string &relative) const override {
    return test::read_file(at(relative));
  }
  bool has(const std::string &relative) const override {
    std::error_code ignored;
    return std::filesystem::symlink_status(at(relative), ignored).type() !=
           std::filesystem::file_type::not_found;
  }

private:
  platform::Path at(const std::string &relative) const {
    return base() / platform::path_from_native(relative);
  }
};

/// What the run told, each as it happened. What is told is the run's record:
/// what it claims must have happened.
class Told : public RunProtocol::Events {
public:
  explicit Told(const Scene &scene) : scene_(scene) {}

  void begin_records() override { begun = true; }
  void moved(std::string_view entry) override {
    const test::UncountedAllocations uncounted;
    const std::string name(entry);
    EXPECT_EQ(scene_.read(name), new_files().at(name)) << name << " told moved, and is not there";
  }
  void updated(const std::string &) override {
    const test::UncountedAllocations uncounted;
    updated_ = true;
    EXPECT_EQ(scene_.at_known_paths(), new_files()) << "told updated, and is not";
  }
  void update_failed(const platform::SystemError &) override { failed = true; }
  void restored() override {
    const test::UncountedAllocations uncounted;
    EXPECT_EQ(scene_.at_known_paths(), old_files()) << "told restored, and is not";
  }
  void restore_pending(const platform::Path &) override {
    const test::UncountedAllocations uncounted;
    EXPECT_TRUE(scene_.has(JOURNAL_FILE_NAME)) << "told the journal stays, and there is none";
  }
  void run_stopped(const std::exception_ptr &) noexcept override { stopped = true; }

  bool begun = false;
  bool updated_ = false;
  bool failed = false;
  bool stopped = false;

private:
  const Scene &scene_;
};

/// The manager as a run meets it, in memory: never running when the run
/// looks, and noting each start with the installation as it found it. The
/// folders are let go before a start, as the real start does.
class StandInManager : public RunProtocol::Manager {
public:
  explicit StandInManager(const Scene &scene) : scene_(scene) {}

  bool wait_until_ended() override { return true; }
  bool start(bool may_start) noexcept override {
    if (may_start && folder)
      folder->let_go_of_folders();
    const test::UncountedAllocations uncounted;
    if (!may_start) {
      ++held_back;
      return true;
    }
    ++starts;
    at_start = scene_.at_known_paths();
    return true;
  }

  /// The folder of the run, once it has one.
  platform::BaseFolder *folder = nullptr;
  int starts = 0;
  int held_back = 0;
  std::optional<Files> at_start;

private:
  const Scene &scene_;
};

/// What one run did.
struct RunSeen {
  explicit RunSeen(const Scene &scene) : told(scene), manager(scene) {}
  Told told;
  StandInManager manager;
  bool escaped = false;
  /// How many allocations the run counted.
  long allocations = 0;
};

/// Runs the run's whole order on `scene`'s folder, from `arm` on (which sets
/// what the allocator refuses) to the run's end, the protocol and its folder
/// let go of too, as at the end of the program's run.
template <typename Arm> void run(Scene &scene, RunSeen &run, Arm arm) {
  std::optional<RunProtocol> protocol(std::in_place, scene.base(), scene.folder(), run.told);
  run.manager.folder = protocol->folder().get();
  arm();
  try {
    protocol->run(run.manager);
  } catch (...) {
    run.escaped = true;
  }
  protocol.reset();
  run.allocations = test::allow_allocations();
  run.manager.folder = nullptr;
}

/// What each run must leave: nothing escaped; the manager started or held
/// back once, and never started on a mixed installation; a mixed one left
/// with its journal, for the next run; another program's file as it was.
/// Returns the installation's own files as the run left them.
Files check_run(const Scene &scene, const RunSeen &run) {
  EXPECT_FALSE(run.escaped) << "something escaped the run";
  EXPECT_EQ(run.manager.starts + run.manager.held_back, 1);
  if (run.manager.at_start) {
    EXPECT_TRUE(whole(*run.manager.at_start)) << "the manager started on a mixed installation";
  }
  EXPECT_FALSE(run.told.updated_ && run.told.failed) << "told updated and failed";
  Files after = scene.installed();
  EXPECT_TRUE(whole(after) || scene.has(JOURNAL_FILE_NAME))
      << "a mixed installation left without its journal";
  EXPECT_FALSE(scene.has(SET_ASIDE_FOLDER_NAME)) << "the update's own file was set aside";
  EXPECT_EQ(after["lib/foreign.cfg"], test::dozen::FOREIGN.at("lib/foreign.cfg"));
  EXPECT_EQ(scene.read(MANAGER_FILE_NAME), MANAGER);
  return after;
}

/// The run that memory failed, then a clean run after it.
void check_refused(Scene &scene, long index, bool for_good) {
  scene.reset();
  RunSeen refused(scene);
  run(scene, refused, [&] { test::refuse_allocation(index, for_good); });
  check_run(scene, refused);
  if (for_good) {
    // Memory gone for good: the roll-back draws on the program's reserve
    // and ends its work; only a run that has moved nothing holds the
    // manager back.
    const Files after = scene.installed();
    EXPECT_TRUE(whole(after)) << "memory gone for good left a mixed installation";
    EXPECT_TRUE(refused.manager.starts == 1 || after == old_files())
        << "the manager held back after the update had moved files";
  } else {
    // A shortage that passes is answered by the run's own retries, or
    // recorded: the manager is started all the same.
    EXPECT_EQ(refused.manager.starts, 1) << "a shortage that passes holds the manager back";
    EXPECT_TRUE(refused.told.begun) << "the run began no records";
    EXPECT_TRUE(refused.told.updated_ || refused.told.failed || refused.told.stopped)
        << "the run told nothing of how it ended";
  }

  SCOPED_TRACE("the clean run after it");
  RunSeen clean(scene);
  run(scene, clean, [] {});
  const Files finished = check_run(scene, clean);
  EXPECT_EQ(clean.manager.starts, 1);
  // Wholly new, or wholly old where the update failed and its package went.
  EXPECT_TRUE(finished == new_files() || (finished == old_files() && refused.told.failed));
  for (const char *left :
       {JOURNAL_FILE_NAME, BACKUP_FOLDER_NAME, DONE_PACKAGE_NAME, PACKAGE_FOLDER_NAME})
    EXPECT_FALSE(scene.has(left)) << left << " is left";
}

/// Where the run that ends in `std::terminate` was, for its last words.
char case_in_hand[128] = "";

[[noreturn]] void tell_case_and_abort() {
  test::allow_allocations();
  std::fputs(case_in_hand, stderr);
  std::fputs(": the run ended in std::terminate\n", stderr);
  std::abort();
}

/// The allocations to refuse, from 0 to `last` unless REFUSED_ALLOCATIONS
/// says "FIRST:LAST" (either may be left out); a number below 0 counts back
/// from `counted`, the end of a clean run, so that one part of the run (its
/// clean-up, at the end) can be tried alone.
std::pair<long, long> refused_range(long counted, long last) {
  const char *chosen = std::getenv("REFUSED_ALLOCATIONS");
  if (chosen == nullptr || *chosen == '\0')
    return {0, last};
  const std::string text(chosen);
  const std::size_t colon = text.find(':');
  auto index = [&](const std::string &number, long otherwise) {
    if (number.empty())
      return otherwise;
    const long value = std::stol(number);
    return value < 0 ? std::max(0L, counted + value) : value;
  };
  return {index(text.substr(0, colon), 0),
          colon == std::string::npos ? index(text, 0) : index(text.substr(colon + 1), last)};
}

enum class Where { model, fat_model, real_folder };

struct Refusals {
  Where where;
  bool for_good;
};

std::string name_of(const Refusals &refusals) {
  const char *where = refusals.where == Where::model       ? "Model"
                      : refusals.where == Where::fat_model ? "FatModel"
                                                           : "RealFolder";
  return std::string(where) + (refusals.for_good ? "ForGood" : "Once");
}

void PrintTo(const Refusals &refusals, std::ostream *out) { *out << name_of(refusals); }

class EveryAllocationOfARun : public ::testing::TestWithParam<Refusals> {};

TEST_P(EveryAllocationOfARun, RefusedLeavesNoCrashNoMixedInstallationRunningAndATruthfulRecord) {
  const auto [where, for_good] = GetParam();
  // On a memory file system a run's flushes cost nothing.
  if (where == Where::real_folder && std::filesystem::is_directory("/dev/shm"))
    test::set_environment("TMPDIR", "/dev/shm");
  std::unique_ptr<Scene> scene;
  if (where == Where::real_folder)
    scene = std::make_unique<RealScene>();
  else
    scene =
        std::make_unique<ModelScene>(where == Where::fat_model ? test::DiskModel::Volume::fat
                                                               : test::DiskModel::Volume::numbered);
  scene->reset();
  RunSeen counted(*scene);
  run(*scene, counted, [] { test::count_allocations(); });
  ASSERT_FALSE(counted.escaped);
  ASSERT_EQ(scene->installed(), new_files()) << "a clean run does not update";
  ASSERT_GT(counted.allocations, 100) << "the allocator counts nothing";

  const std::terminate_handler before = std::set_terminate(tell_case_and_abort);
  // A run that goes another way takes more or fewer allocations.
  const auto [first, last] =
      refused_range(counted.allocations, counted.allocations + counted.allocations / 10);
  for (long index = first; index <= last && !HasFailure(); ++index) {
    std::snprintf(case_in_hand, sizeof case_in_hand, "allocation %ld of %ld refused%s", index,
                  counted.allocations, for_good ? ", and every later one" : "");
    SCOPED_TRACE(case_in_hand);
    check_refused(*scene, index, for_good);
  }
  std::set_terminate(before);
}

INSTANTIATE_TEST_SUITE_P(
    OnceOrForGood, EveryAllocationOfARun,
    ::testing::Values(Refusals{Where::model, false}, Refusals{Where::model, true},
                      Refusals{Where::fat_model, false}, Refusals{Where::fat_model, true},
                      Refusals{Where::real_folder, false}, Refusals{Where::real_folder, true}),
    [](const ::testing::TestParamInfo<Refusals> &info) { return name_of(info.param); });

} // namespace
