#include "disk_model.h"
#include "model_manager.h"
#include "package.h"
#include "run_protocol.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>
#include <utility>

namespace test {
void PrintTo(DiskModel::Volume volume, std::ostream *out) {
  *out << (volume == DiskModel::Volume::fat ? "a FAT-like volume" : "a numbered volume");
}
} // namespace test

namespace {

using platform::Path;
using test::DiskModel;

const std::string PACKAGE = PACKAGE_FOLDER_NAME;

/// The installation of the transaction tests, on the disk model.
struct ModelInstallation {
  Path base = Path("/model") / "Norvo Manager";
  UpdateTransaction::Paths paths{base, base / PACKAGE, base / JOURNAL_FILE_NAME,
                                 base / BACKUP_FOLDER_NAME, base / DONE_PACKAGE_NAME};
  std::vector<std::string> entries{"app.dll", "new/deep/plugin.dll", "data/config.ini", "readme"};
  std::shared_ptr<DiskModel> disk;

  ModelInstallation(bool last_entry_missing, DiskModel::Volume volume)
      : disk(std::make_shared<DiskModel>(base, volume)) {
    if (last_entry_missing)
      entries.emplace_back("missing.dll");
    disk->add_file(MANAGER_FILE_NAME, "the manager");
    disk->add_file(REBOOT_MARKER_NAME, "");
    disk->add_file("app.dll", "old app");
    disk->add_file("data/config.ini", "old config");
    disk->add_file("data/keep.txt", "untouched");
    disk->add_file("readme", "old readme");
    std::string list;
    for (const std::string &entry : entries)
      list += entry + "\r\n";
    disk->add_file(PACKAGE + "/" + LIST_FILE_NAME, list);
    disk->add_file(PACKAGE + "/" + VERSION_FILE_NAME, "2.0");
    disk->add_file(PACKAGE + "/app.dll", "new app");
    disk->add_file(PACKAGE + "/new/deep/plugin.dll", "new plugin");
    disk->add_file(PACKAGE + "/data/config.ini", "new config");
    disk->add_file(PACKAGE + "/readme", "new readme");
  }
};

/// Whether `name` is one of the updater's own: the package, the journal and
/// its temporary, the kept originals, the finished package, the marker that
/// the package is staged.
bool updaters_own(const std::string &name) {
  const std::initializer_list<const char *> owns = {PACKAGE_FOLDER_NAME, JOURNAL_FILE_NAME,
                                                    BACKUP_FOLDER_NAME, DONE_PACKAGE_NAME,
                                                    REBOOT_MARKER_NAME};
  return std::any_of(owns.begin(), owns.end(), [&](const char *own) {
    return name.compare(0, std::string(own).size(), own) == 0;
  });
}

/// The installation's own files, the updater's left out.
std::map<std::string, std::string> installed(const std::map<std::string, std::string> &files) {
  std::map<std::string, std::string> result;
  for (const auto &[name, contents] : files)
    if (!updaters_own(name))
      result[name] = contents;
  return result;
}

/// The files of the package in `files`.
std::map<std::string, std::string> packaged(const std::map<std::string, std::string> &files) {
  std::map<std::string, std::string> result;
  for (const auto &[name, contents] : files)
    if (name.compare(0, PACKAGE.size() + 1, PACKAGE + "/") == 0)
      result[name] = contents;
  return result;
}

/// What the files must be once a run has recovered.
struct Outcome {
  std::map<std::string, std::string> old_files, new_files, package;
  bool can_end_new = true;
  /// Whether the run reported the update done: it must then stay done.
  bool must_end_new = false;
  /// Whether the package must still be whole when the update is undone:
  /// the run had not yet begun to remove it.
  bool package_whole = true;
};

void expect_whole(const Outcome &outcome, const DiskModel &disk) {
  const auto files = disk.files();
  if (installed(files) == outcome.new_files) {
    EXPECT_TRUE(outcome.can_end_new);
    // The update is over: nothing is left to wait for a reboot.
    EXPECT_FALSE(disk.exists(REBOOT_MARKER_NAME)) << "the marker outlives its update";
  } else {
    EXPECT_FALSE(outcome.must_end_new) << "an update reported done is undone";
    EXPECT_EQ(installed(files), outcome.old_files);
    if (outcome.package_whole) {
      EXPECT_EQ(packaged(files), outcome.package);
    }
  }
  EXPECT_FALSE(disk.exists(JOURNAL_FILE_NAME));
  EXPECT_FALSE(disk.exists(BACKUP_FOLDER_NAME));
  EXPECT_FALSE(disk.exists(DONE_PACKAGE_NAME));
}

/// The calls of a run that mark what it may report.
struct Milestones {
  int committed = INT_MAX;        ///< the last call of the commit, which the log reports
  int removing_package = INT_MAX; ///< the call that starts removing the package
};

/// What the protocol tells a run, as far as these tests look: the calls
/// that mark what the run reports, and the first failure. No file may move
/// while `manager` runs.
class Told : public RunProtocol::Events {
public:
  Told(const DiskModel &disk, const test::ModelManager &manager, bool stop_before_update,
       Milestones *milestones = nullptr)
      : disk_(disk), manager_(manager), stop_(stop_before_update), milestones_(milestones) {}

  bool stop_before_update() override { return stop_; }
  void interrupted_open() override { expect_no_manager("an interrupted update is undone"); }
  void moved(std::string_view entry) override { expect_no_manager(std::string(entry) + " moved"); }
  void updated(const std::string &) override {
    if (milestones_)
      milestones_->committed = disk_.calls();
    last_told();
  }
  void update_failed(const platform::SystemError &) override {
    update_failed_ = true;
    last_told();
  }
  void restored() override { last_told(); }
  void restore_failed(const platform::SystemError &failure) override {
    not_restored = true;
    note("not restored: " + failure.message);
  }
  void restore_pending(const Path &) override { last_told(); }
  void cleanup_failed(const platform::SystemError &failure) override { note(failure.message); }
  void journal_unreadable(const platform::SystemError &failure) override {
    not_restored = true;
    note("the journal cannot be read: " + failure.message);
  }

  std::optional<std::string> failure;
  /// Whether the update failed, and was undone or left for the next run to undo.
  bool update_failed_ = false;
  /// Whether the run said that the installation may not be as it was.
  bool not_restored = false;

private:
  void note(const std::string &what) {
    if (!failure)
      failure = what;
  }
  void expect_no_manager(const std::string &what) const {
    EXPECT_FALSE(manager_.running) << what << " while the manager runs";
  }
  /// The package of a failed update goes right after the last of what the
  /// update tells: an earlier call never removes any of it.
  void last_told() {
    if (milestones_)
      milestones_->removing_package = disk_.calls() + 1;
  }
  const DiskModel &disk_;
  const test::ModelManager &manager_;
  bool stop_;
  Milestones *milestones_;
};

/// What every run must do with the manager, once it has ended with its
/// power on: start it once, on a whole installation unless it said that it
/// could not restore it, or hold it back once; and change no installed file
/// after it.
void expect_started_once(const test::ModelManager &manager, const DiskModel &disk,
                         const Outcome &outcome, const Told &told) {
  if (disk.powered_off())
    return;
  EXPECT_EQ(manager.starts + manager.held_back, 1) << "the manager is started once a run";
  if (!manager.files_at_start)
    return;
  const auto at_start = installed(*manager.files_at_start);
  if (!told.not_restored) {
    EXPECT_TRUE(at_start == outcome.old_files || at_start == outcome.new_files)
        << "the manager was started on a mixed installation";
  }
  EXPECT_EQ(installed(disk.files()), at_start) << "an installed file changed after the start";
}

/// A whole run on `disk`, by the run's own order: the recovery of what an
/// earlier run left; then, unless asked to stop before it, the update with
/// its commit, or its roll-back when a move fails; the clean-up; the
/// manager's start; and the discard of the kept originals. Tells what went
/// wrong, if anything.
std::optional<std::string> run(const ModelInstallation &installation,
                               const std::shared_ptr<DiskModel> &disk, const Outcome &outcome,
                               bool stop_before_update, Milestones *milestones = nullptr) {
  test::ModelManager manager(*disk);
  Told told(*disk, manager, stop_before_update, milestones);
  RunProtocol(installation.base, disk, told).run(manager);
  expect_started_once(manager, *disk, outcome, told);
  return told.failure;
}

/// An update of `disk` as a run makes it.
void run_update(const ModelInstallation &installation, const std::shared_ptr<DiskModel> &disk,
                const Outcome &outcome, Milestones &milestones) {
  run(installation, disk, outcome, false, &milestones);
}

/// What the next run does with what it finds, asked to stop before its own
/// update, so that what its recovery left can be looked at: finishes the
/// clean-up of a committed update, or undoes an open one. Tells what went
/// wrong, if anything.
std::optional<std::string> recover(const ModelInstallation &installation,
                                   const std::shared_ptr<DiskModel> &disk, const Outcome &outcome) {
  return run(installation, disk, outcome, true);
}

/// The next run recovers from `disk` and checks the outcome; a run after it,
/// on a sound disk, then updates from the package when it is whole.
void expect_recovered(const ModelInstallation &installation, const DiskModel &disk,
                      const Outcome &outcome) {
  const auto next = disk.after_power_cut(0); // a copy: all of it is on disk
  if (auto failure = recover(installation, next, outcome))
    ADD_FAILURE() << *failure;
  expect_whole(outcome, *next);
  const auto files = next->files();
  if (installed(files) != outcome.old_files || packaged(files) != outcome.package)
    return;
  SCOPED_TRACE("a later update");
  Milestones later;
  run_update(installation, next, outcome, later);
  Outcome done = outcome;
  done.must_end_new = outcome.can_end_new;
  done.package_whole = false;
  expect_whole(done, *next);
  EXPECT_TRUE(packaged(next->files()).empty()) << "the package is left after its update";
}

/// As `expect_recovered`, and the next run's power may go too, before any of
/// its own steps: the run after it then finishes.
void expect_recovered_through_cuts(const ModelInstallation &installation, const DiskModel &disk,
                                   const Outcome &outcome) {
  for (int cut_before = 1;; ++cut_before) {
    const auto next = disk.after_power_cut(0);
    next->cut_power_before(cut_before);
    recover(installation, next, outcome);
    if (!next->powered_off())
      break; // every call of the recovery has had its cut
    for (std::size_t kept : {std::size_t{0}, next->unflushed()}) {
      SCOPED_TRACE("the next run's power cut before its call " + std::to_string(cut_before) +
                   " with " + std::to_string(kept) + " unflushed changes on disk");
      const auto last = next->after_power_cut(kept);
      if (auto failure = recover(installation, last, outcome))
        ADD_FAILURE() << *failure;
      expect_whole(outcome, *last);
    }
    ASSERT_LT(cut_before, 1000) << "the recovery never ends";
  }
  expect_recovered(installation, disk, outcome);
}

/// What an update of `installation` must end as.
Outcome outcome_of(const ModelInstallation &installation) {
  const auto before = installation.disk->files();
  auto after = before;
  for (const std::string &entry : installation.entries)
    if (auto it = after.find(PACKAGE + "/" + entry); it != after.end())
      after[entry] = it->second;
  const bool complete = std::all_of(
      installation.entries.begin(), installation.entries.end(),
      [&](const std::string &entry) { return before.count(PACKAGE + "/" + entry) != 0; });
  return {installed(before), installed(after), packaged(before), complete};
}

/// The disk as a run left it, what the run reported, and whether its power
/// was cut.
struct CutRun {
  std::shared_ptr<DiskModel> disk;
  Milestones milestones;
  bool cut = false;
};

/// Runs an update of a fresh installation whose power goes before call
/// `cut_before`, or never (0); `failing` calls fail on the way.
CutRun run_with_cut(DiskModel::Volume volume, bool last_entry_missing, int cut_before,
                    const DiskModel::Failing &failing = nullptr) {
  ModelInstallation installation(last_entry_missing, volume);
  CutRun run{installation.disk, {}, false};
  run.disk->fail_calls(failing);
  run.disk->cut_power_before(cut_before);
  run_update(installation, run.disk, outcome_of(installation), run.milestones);
  run.cut = run.disk->powered_off();
  return run;
}

/// Cuts the power before every call of an update after `first`, and after
/// its last, with `failing` calls failing on the way; for each cut, what the
/// disk holds (all of the unflushed changes of names kept from the oldest
/// on, or when `every_kept` is false none and all) is recovered by the next
/// run, through cuts of its own when `cut_recovery`.
void cut_every_step(DiskModel::Volume volume, bool last_entry_missing, int first,
                    const DiskModel::Failing &failing, bool every_kept, bool cut_recovery) {
  const ModelInstallation installation(last_entry_missing, volume);
  Outcome outcome = outcome_of(installation);
  for (int cut_before = first + 1;; ++cut_before) {
    const CutRun run = run_with_cut(volume, last_entry_missing, cut_before, failing);
    outcome.must_end_new = cut_before > run.milestones.committed;
    outcome.package_whole = cut_before < run.milestones.removing_package;
    const std::size_t unflushed = run.disk->unflushed();
    // Every number of changes kept, or none and all.
    const std::size_t step = every_kept ? 1 : std::max<std::size_t>(unflushed, 1);
    for (std::size_t kept = 0; kept <= unflushed; kept += step) {
      SCOPED_TRACE(std::string(last_entry_missing ? "a failing update" : "an update") +
                   (run.cut ? ", the power cut before call " + std::to_string(cut_before)
                            : std::string(", the power cut after the last call")) +
                   " with " + std::to_string(kept) + " unflushed changes on disk");
      const auto disk = run.disk->after_power_cut(kept);
      if (cut_recovery)
        expect_recovered_through_cuts(installation, *disk, outcome);
      else
        expect_recovered(installation, *disk, outcome);
      if (::testing::Test::HasFailure())
        return; // the first case that fails tells enough
    }
    if (!run.cut)
      return; // the run made fewer calls: every one has had its cut
    ASSERT_LT(cut_before, 1000) << "the update never ends";
  }
}

// The power may go before any step of an update, of its roll-back or of its
// clean-up, or after its last; the disk then holds what was flushed, and
// perhaps some of the changes made after, oldest first. Whatever it holds,
// the next run ends with the installation wholly old or wholly new (new once
// the run reported it done), the update's own files gone, and, while the
// update was not over, its package whole for another try that goes through;
// even when its own power goes too. Each test runs on a volume that keeps
// file numbers and on one like FAT, whose numbers change at each mount.
class PowerCut : public ::testing::TestWithParam<DiskModel::Volume> {};

TEST_P(PowerCut, BeforeAnyStepTheNextRunEndsWhollyOldOrWhollyNew) {
  for (bool last_entry_missing : {false, true})
    cut_every_step(GetParam(), last_entry_missing, 0, nullptr, true, true);
}

// As above, after any one call of the run has failed (a full disk, a device
// error) and the run went on from there as it does.
TEST_P(PowerCut, AfterAFailingCallTheNextRunEndsWhollyOldOrWhollyNew) {
  for (bool last_entry_missing : {false, true}) {
    for (int failing = 1;; ++failing) {
      SCOPED_TRACE("call " + std::to_string(failing) + " failing");
      const auto just_that = [failing](int call, const std::string &) { return call == failing; };
      cut_every_step(GetParam(), last_entry_missing, failing, just_that, false, false);
      if (HasFailure())
        return;
      if (run_with_cut(GetParam(), last_entry_missing, 0, just_that).disk->calls() < failing)
        break; // every call of the run has failed once
    }
  }
}

// The commit's journal may reach its name and then fail to be flushed, and
// the open journal that should replace it fail to be made on a disk that is
// full from then on: the run must then undo nothing, so that whatever journal
// the next run finds, it ends wholly old or wholly new.
TEST_P(PowerCut, AnUnsettledCommitIsNeverHalfUndone) {
  const auto calls = run_with_cut(GetParam(), false, 0).disk->calls_made();
  std::vector<int> folder_flushes;
  for (size_t i = 0; i < calls.size(); ++i)
    if (calls[i] == "flush_folder")
      folder_flushes.push_back(static_cast<int>(i) + 1);
  ASSERT_EQ(folder_flushes.size(), 4U)
      << "the journal is written at the start, at the commit, before and after the report";
  const int commit_flush = folder_flushes[1];
  const auto full_disk = [commit_flush](int call, const std::string &name) {
    return call == commit_flush || (call > commit_flush && name == "create_file");
  };
  cut_every_step(GetParam(), false, commit_flush, full_disk, true, false);
}

// After a cut in the moves, the manager started by hand rewrites a file that
// the update had moved in. Whatever cuts the recovery itself suffers, the
// next run sets that file aside, whole and once, and puts the original back:
// the installation ends wholly old, and no later run is held up.
TEST_P(PowerCut, AFileRewrittenAfterACutIsSetAsideForItsOriginal) {
  const ModelInstallation reference(false, GetParam());
  const auto old_files = installed(reference.disk->files());
  const std::string aside = std::string(SET_ASIDE_FOLDER_NAME) + "/app.dll";
  // The manager is started on the old files, the rewritten one set aside.
  Outcome outcome = outcome_of(reference);
  outcome.old_files[aside] = "the manager's settings";
  int tried = 0;
  for (int cut_before = 1;; ++cut_before) {
    const CutRun run = run_with_cut(GetParam(), false, cut_before);
    if (!run.cut)
      break;
    const auto disk = run.disk->after_power_cut(run.disk->unflushed());
    auto journal = UpdateTransaction::load(reference.paths, disk);
    if (!journal || journal->committed() || disk->files()["app.dll"] != "new app")
      continue;
    disk->remove_entry("app.dll");
    disk->create_file("app.dll", "the manager's settings", platform::BaseFolder::Contents::on_disk);
    disk->sync(); // long before the next run
    ++tried;
    for (int recovery_cut = 1;; ++recovery_cut) {
      SCOPED_TRACE("the power cut before call " + std::to_string(cut_before) +
                   ", the recovery's before call " + std::to_string(recovery_cut));
      const auto next = disk->after_power_cut(0);
      next->cut_power_before(recovery_cut);
      recover(reference, next, outcome);
      const bool finished = !next->powered_off();
      const auto last = next->after_power_cut(finished ? 0 : next->unflushed());
      if (auto failure = recover(reference, last, outcome))
        ADD_FAILURE() << *failure;
      auto files = last->files();
      EXPECT_EQ(files[aside], "the manager's settings");
      files.erase(aside);
      EXPECT_EQ(installed(files), old_files);
      EXPECT_FALSE(last->exists(JOURNAL_FILE_NAME));
      if (finished || HasFailure())
        break;
    }
    if (HasFailure())
      return;
  }
  EXPECT_GT(tried, 0) << "no cut fell between app.dll's move and the commit";
}

// Each call that changes the installation fails in turn, through the plan,
// the moves, the commit, the roll-back of an update that fails at its last
// entry, and the clean-up: the update is then wholly done, or undone at once,
// or its journal (an open one, for an update undone) is kept and the next run
// finishes it; never is a file lost or left half old, half new. The same
// where the call throws, as one that runs out of memory does; and either
// way, the manager is started once.
TEST_P(PowerCut, AnyFailingCallEndsWhollyOldOrWhollyNew) {
  for (const auto &[last_entry_missing, throws] :
       {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    for (int fail_at = 1;; ++fail_at) {
      SCOPED_TRACE(std::string(last_entry_missing ? "a failing update" : "an update") +
                   (throws ? ", throwing call " : ", failing call ") + std::to_string(fail_at));
      ModelInstallation installation(last_entry_missing, GetParam());
      const Outcome outcome = outcome_of(installation);
      const std::shared_ptr<DiskModel> &disk = installation.disk;
      disk->fail_calls([fail_at, throws = throws](int call, const std::string &) {
        if (call == fail_at && throws)
          throw std::bad_alloc();
        return call == fail_at;
      });
      test::ModelManager manager(*disk);
      Told told(*disk, manager, false);
      RunProtocol(installation.base, disk, told).run(manager);
      expect_started_once(manager, *disk, outcome, told);
      const auto expected = told.update_failed_ ? outcome.old_files : outcome.new_files;
      EXPECT_EQ(told.update_failed_,
                last_entry_missing || installed(disk->files()) != outcome.new_files);
      if (disk->exists(JOURNAL_FILE_NAME)) {
        auto left = UpdateTransaction::load(installation.paths, disk);
        ASSERT_TRUE(left) << left.failure().message;
        EXPECT_EQ(left->committed(), !told.update_failed_);
      } else {
        EXPECT_EQ(installed(disk->files()), expected);
      }
      const int calls = disk->calls();
      disk->fail_calls(nullptr);
      if (auto failure = recover(installation, disk, outcome))
        ADD_FAILURE() << *failure;
      EXPECT_EQ(installed(disk->files()), expected);
      EXPECT_FALSE(disk->exists(JOURNAL_FILE_NAME));
      EXPECT_FALSE(disk->exists(BACKUP_FOLDER_NAME));
      if (HasFailure() || calls < fail_at)
        break; // every call of the whole run has failed once
      ASSERT_LT(fail_at, 1000) << "the update never ends";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, PowerCut,
                         ::testing::Values(DiskModel::Volume::numbered, DiskModel::Volume::fat),
                         [](const ::testing::TestParamInfo<DiskModel::Volume> &volume) {
                           return volume.param == DiskModel::Volume::fat ? "Fat" : "Numbered";
                         });

} // namespace
