// The roll-back with no memory at all: every allocation of the program is
// refused from the first move on, as where memory is gone for good. The whole
// run is the updater's own, its log and manager real; the files of its update
// are on the disk model, which stands for the system here, whose memory is
// its own. The roll-back must still put every original back and start the
// manager once.

#include "failing_allocator.h"
#include "norvo_manager_updater.h"
#include "package.h"
#include "support/forwarding_folder.h"
#include "support/records.h"
#include "support/scratch.h"
#include "unit/disk_model.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using test::DiskModel;
using test::Path;

/// The disk model as the system, each call made with its own memory; every
/// allocation of the program, its reserve's too, refused once the first file
/// has moved.
class SystemFolder final : public test::BasicForwardingFolder<test::UncountedAllocations> {
public:
  SystemFolder(const Path &base, std::shared_ptr<DiskModel> disk)
      : BasicForwardingFolder(base, std::move(disk)) {}

  platform::Failure move_no_replace(const Path &from, const Path &to) override {
    platform::Failure failure = BasicForwardingFolder::move_no_replace(from, to);
    if (!refusing_) {
      refusing_ = true;
      test::refuse_allocation(0, true, false); // from the first move on
    }
    return failure;
  }

private:
  bool refusing_ = false;
};

/// A run of the updater over `disk`, its allocations refused from its first
/// move on.
void run_without_memory_from_first_move(const test::Installation &installation,
                                        const std::shared_ptr<DiskModel> &disk) {
  long refused = 0;
  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater updater(installation.base(),
                                std::make_shared<SystemFolder>(installation.base(), disk));
    updater.run();
    refused = test::allow_allocations();
  }
  EXPECT_GT(refused, 0) << "no allocation was refused: nothing was tried";
}

constexpr int REPLACING = 20;
constexpr int NEW_FILES = 20;

/// An installation on the disk model with an update staged: files that
/// replace installed ones, and new ones in folders that the update makes.
struct StagedUpdate {
  test::Installation installation;
  std::shared_ptr<DiskModel> disk;
  std::map<std::string, std::string> before;
  std::vector<std::string> entries;

  explicit StagedUpdate(DiskModel::Volume volume) {
    installation.install_manager();
    disk = std::make_shared<DiskModel>(installation.base(), volume);
    // The run looks for the manager's executable in the folder, the model;
    // the launch starts the real one.
    disk->add_file(MANAGER_FILE_NAME, "");
    disk->add_file("data/settings.ini", "not the update's");
    const std::string package = PACKAGE_FOLDER_NAME;
    std::string list;
    for (int i = 0; i < REPLACING + NEW_FILES; ++i) {
      const bool replacing = i < REPLACING;
      const std::string name = replacing ? "lib/file" + std::to_string(i) + ".dll"
                                         : "plugins/set" + std::to_string(i % 3) + "/deep/file" +
                                               std::to_string(i) + ".dll";
      if (replacing)
        disk->add_file(name, "old " + std::to_string(i));
      entries.push_back(name);
      list += name + "\n";
    }
    before = disk->files();
    for (int i = 0; i < REPLACING + NEW_FILES; ++i)
      disk->add_file(package + "/" + entries[static_cast<std::size_t>(i)],
                     "new " + std::to_string(i));
    disk->add_file(package + "/" + LIST_FILE_NAME, list);
    disk->add_file(package + "/" + VERSION_FILE_NAME, "3.0");
  }

  UpdateTransaction::Paths paths() const {
    const Path base = installation.base();
    return {base, base / PACKAGE_FOLDER_NAME, base / JOURNAL_FILE_NAME, base / BACKUP_FOLDER_NAME,
            base / DONE_PACKAGE_NAME};
  }

  /// Every original back and nothing of the update left but, where
  /// `package_may_stay`, its package, the manager started once, and the log
  /// saying so.
  void expect_restored(bool package_may_stay) {
    auto files = disk->files();
    EXPECT_FALSE(disk->exists(JOURNAL_FILE_NAME));
    EXPECT_FALSE(disk->exists(BACKUP_FOLDER_NAME));
    if (package_may_stay) {
      for (auto file = files.begin(); file != files.end();)
        file = file->first.rfind(PACKAGE_FOLDER_NAME, 0) == 0 ? files.erase(file) : ++file;
    }
    EXPECT_EQ(files, before);
    const std::vector<std::string> messages = installation.messages();
    EXPECT_TRUE(test::contains(messages, test::RESTORED)) << installation.log();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), test::LAUNCHED), 1)
        << installation.log();
    EXPECT_EQ(installation.manager_starts(1), 1);
  }
};

class UndoWithoutMemory : public ::testing::TestWithParam<DiskModel::Volume> {};

// The update fails at its first move that needs memory (the record of a
// move), wherever memory runs out: its roll-back needs none.
TEST_P(UndoWithoutMemory, AnUpdateIsUndoneAndTheManagerStartedOnce) {
  StagedUpdate update(GetParam());
  run_without_memory_from_first_move(update.installation, update.disk);
  // Removing the failed update's package may need memory of its own (on
  // Windows, its name made wide): it then stays, which harms nothing.
  update.expect_restored(true);
}

// An update that a run left half done (killed after some of its moves) is
// undone by the next run's recovery, the same code, with no more memory.
TEST_P(UndoWithoutMemory, AnInterruptedUpdateIsUndoneAtTheNextStart) {
  for (const std::size_t applied :
       {std::size_t{1}, std::size_t{REPLACING + 3}, std::size_t{REPLACING + NEW_FILES}}) {
    SCOPED_TRACE(std::to_string(applied) + " entries applied");
    StagedUpdate update(GetParam());
    {
      UpdateTransaction transaction(update.paths(), update.disk);
      ASSERT_FALSE(transaction.begin(update.entries, "3.0"));
      for (std::size_t i = 0; i < applied; ++i)
        ASSERT_FALSE(transaction.apply(i));
    }
    run_without_memory_from_first_move(update.installation, update.disk);
    // The package, whole again, is the next update: this run, asked for
    // nothing else, leaves it where memory stops its own update.
    update.expect_restored(true);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, UndoWithoutMemory,
                         ::testing::Values(DiskModel::Volume::numbered, DiskModel::Volume::fat),
                         [](const ::testing::TestParamInfo<DiskModel::Volume> &volume) {
                           return volume.param == DiskModel::Volume::fat ? "Fat" : "Numbered";
                         });

} // namespace
