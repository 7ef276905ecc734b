// The roll-back with no memory at all: every allocation of the program is
// refused from the first move on, as where memory is gone for good. The whole
// run is the updater's own, its log and manager real; the files of its update
// are on the disk model, which stands for the system here, whose memory is
// its own. The roll-back must still put every original back and start the
// manager once.

#include "disk_model.h"
#include "norvo_manager_updater.h"
#include "package.h"
#include "refused_allocations.h"
#include "support/records.h"
#include "support/scratch.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using test::DiskModel;
using test::Path;
using test::SystemMemory;

/// The disk model as the system: each call made with its own memory, and
/// every allocation of the program refused once the first file has moved.
class SystemFolder final : public platform::BaseFolder {
public:
  explicit SystemFolder(std::shared_ptr<DiskModel> disk) : disk_(std::move(disk)) {}

  platform::EntryKind kind_of(const Path &relative) const override {
    const SystemMemory system;
    return disk_->kind_of(relative);
  }
  Path stored_name(const Path &relative) const override {
    const SystemMemory system;
    return disk_->stored_name(relative);
  }
  std::optional<std::string> identity_of(const Path &relative) const override {
    const SystemMemory system;
    return disk_->identity_of(relative);
  }
  std::optional<std::string> running_image_identity() const override {
    const SystemMemory system;
    return disk_->running_image_identity();
  }
  bool keeps_file_numbers() const override { return disk_->keeps_file_numbers(); }
  bool folds_case() const override { return disk_->folds_case(); }
  std::optional<std::string> fingerprint_of(const Path &relative) const override {
    const SystemMemory system;
    return disk_->fingerprint_of(relative);
  }
  std::optional<std::vector<Path::string_type>> names_in(const Path &relative,
                                                         std::size_t max_names) const override {
    const SystemMemory system;
    return disk_->names_in(relative, max_names);
  }
  platform::Result<std::string> read_file(const Path &relative,
                                          std::size_t max_size) const override {
    const SystemMemory system;
    return disk_->read_file(relative, max_size);
  }
  platform::Failure create_directory(const Path &relative) override {
    const SystemMemory system;
    return disk_->create_directory(relative);
  }
  platform::Failure move_replace(const Path &from, const Path &to) override {
    const SystemMemory system;
    return disk_->move_replace(from, to);
  }
  platform::Failure move_no_replace(const Path &from, const Path &to) override {
    platform::Failure failure;
    {
      const SystemMemory system;
      failure = disk_->move_no_replace(from, to);
    }
    test::refuse_allocations(true); // from the first move on
    return failure;
  }
  platform::Failure remove_entry(const Path &relative) override {
    const SystemMemory system;
    return disk_->remove_entry(relative);
  }
  platform::Failure remove_empty_directory(const Path &relative) override {
    const SystemMemory system;
    return disk_->remove_empty_directory(relative);
  }
  platform::Failure remove_tree(const Path &relative) override {
    const SystemMemory system;
    return disk_->remove_tree(relative);
  }
  platform::Result<platform::AppendFile> open_for_appending(const Path &relative) override {
    const SystemMemory system;
    return disk_->open_for_appending(relative);
  }
  platform::Failure create_file(const Path &relative, std::string_view contents,
                                Contents reach) override {
    const SystemMemory system;
    return disk_->create_file(relative, contents, reach);
  }
  platform::Failure flush_folder(const Path &relative) override {
    const SystemMemory system;
    return disk_->flush_folder(relative);
  }
  platform::Failure sync() override {
    const SystemMemory system;
    return disk_->sync();
  }
  void let_go_of_folders() noexcept override { disk_->let_go_of_folders(); }
  platform::HoldWaits &hold_waits() override { return disk_->hold_waits(); }

private:
  std::shared_ptr<DiskModel> disk_;
};

/// A run of the updater over `disk`, its allocations refused from its first
/// move on.
void run_without_memory_from_first_move(const test::Installation &installation,
                                        const std::shared_ptr<DiskModel> &disk) {
  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater updater(installation.base(), std::make_shared<SystemFolder>(disk));
    updater.run();
    test::refuse_allocations(false);
  }
  EXPECT_GT(test::refused_allocations(), 0) << "no allocation was refused: nothing was tried";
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
