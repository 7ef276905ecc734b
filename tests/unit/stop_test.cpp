// A run asked to stop in the middle of its moves: it finishes the move in
// hand, then takes the shorter way to a whole installation, the moves that
// remain or the undo of those done, by the run's own protocol on the disk
// model.

#include "disk_model.h"
#include "model_manager.h"
#include "package.h"
#include "run_protocol.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

constexpr int ENTRIES = 10;

/// Asks the protocol to stop once it has made `moves_before_stop` moves.
class StoppedAfter : public RunProtocol::Events {
public:
  explicit StoppedAfter(int moves_before_stop) : moves_before_stop_(moves_before_stop) {}

  void moved(std::string_view) override { ++moves; }
  bool stop_requested() override { return asked_ = asked_ || moves >= moves_before_stop_; }
  /// The request comes now, whatever the run is doing.
  void ask() { asked_ = true; }
  // The steps before the update hear of no request: it comes as the update
  // is planned, or later.
  bool stop_before_update() override {
    stops_before_update += asked_;
    return asked_;
  }
  void stopping(std::size_t done, std::size_t planned, bool finishing) override {
    ++stops;
    told = {done, planned, finishing};
  }
  void update_failed(const platform::SystemError &failure) override { failed = failure.message; }
  void restored() override { restored_ = true; }

  struct Told {
    std::size_t done = 0, planned = 0;
    bool finishing = false;
  } told;
  int moves = 0, stops = 0, stops_before_update = 0;
  bool restored_ = false;
  std::string failed;

private:
  int moves_before_stop_;
  bool asked_ = false;
};

/// The manager, which the run waits for, perhaps while it is asked to stop.
class AskedDuringTheWait : public test::ModelManager {
public:
  AskedDuringTheWait(const test::DiskModel &disk, StoppedAfter &told, bool asked)
      : ModelManager(disk), told_(told), asked_(asked) {}
  bool wait_until_ended() override {
    if (asked_)
      told_.ask();
    return ModelManager::wait_until_ended();
  }

private:
  StoppedAfter &told_;
  bool asked_;
};

/// Moves before the request: none, asked while the run waits for the manager.
constexpr int DURING_THE_WAIT = -1;

struct StopCase {
  int moves_before_stop;
  bool finishing;
};

TEST(Stop, TheUpdateTakesTheShorterWayToAWholeInstallation) {
  // Equal ways finish the update: it is what was asked for before the stop.
  const StopCase cases[] = {
      {DURING_THE_WAIT, false}, {0, false}, {1, false}, {4, false}, {5, true}, {9, true}};
  for (const StopCase &c : cases) {
    SCOPED_TRACE(c.moves_before_stop == DURING_THE_WAIT
                     ? std::string("asked to stop while the manager is waited for")
                     : "asked to stop after " + std::to_string(c.moves_before_stop) + " moves");
    test::ScratchDir scratch;
    auto disk = std::make_shared<test::DiskModel>(scratch.path());
    const std::string package = PACKAGE_FOLDER_NAME;
    std::map<std::string, std::string> old_files, new_files;
    disk->add_file(MANAGER_FILE_NAME, "the manager");
    new_files[MANAGER_FILE_NAME] = "the manager";
    std::string list;
    for (int i = 0; i < ENTRIES; ++i) {
      // Half replace an installed file, half are new, some in a new folder.
      const std::string name = (i % 2 ? "lib/" : "new/") + std::to_string(i) + ".dll";
      if (i % 2) {
        disk->add_file(name, "old " + std::to_string(i));
        old_files[name] = "old " + std::to_string(i);
      }
      new_files[name] = "new " + std::to_string(i);
      list += name + "\n";
      disk->add_file(package + "/" + name, new_files[name]);
    }
    disk->add_file(REBOOT_MARKER_NAME, "");
    disk->add_file(package + "/" + LIST_FILE_NAME, list);
    disk->add_file(package + "/" + VERSION_FILE_NAME, "2.0");
    const auto before = disk->files();

    const bool during_the_wait = c.moves_before_stop == DURING_THE_WAIT;
    StoppedAfter told(during_the_wait ? ENTRIES + 1 : c.moves_before_stop);
    AskedDuringTheWait manager(*disk, told, during_the_wait);
    RunProtocol(scratch.path(), disk, told).run(manager);
    EXPECT_EQ(manager.starts, 1);

    EXPECT_EQ(told.failed, "");
    if (during_the_wait) {
      // Looked at before the update is planned: nothing is written at all,
      // no journal made and removed, no leftover cleared.
      EXPECT_EQ(told.stops_before_update, 1);
      EXPECT_EQ(told.stops, 0);
      EXPECT_EQ(told.moves, 0);
      EXPECT_EQ(disk->calls_made(), std::vector<std::string>{});
      EXPECT_EQ(disk->files(), before);
      continue;
    }
    if (c.moves_before_stop == 0) {
      // Asked as the update was planned: told as a stop before it began,
      // nothing to undo, nothing restored.
      EXPECT_EQ(told.stops_before_update, 1);
      EXPECT_EQ(told.stops, 0);
      EXPECT_EQ(told.moves, 0);
      EXPECT_FALSE(told.restored_);
      EXPECT_EQ(disk->files(), before);
      continue;
    }
    EXPECT_EQ(told.stops_before_update, 0);
    EXPECT_EQ(told.stops, 1);
    EXPECT_EQ(told.told.done, static_cast<std::size_t>(c.moves_before_stop));
    EXPECT_EQ(told.told.planned, static_cast<std::size_t>(ENTRIES));
    EXPECT_EQ(told.told.finishing, c.finishing);
    if (c.finishing) {
      // Every move made, the update done and cleaned up as any other.
      EXPECT_EQ(told.moves, ENTRIES);
      EXPECT_EQ(disk->files(), new_files);
    } else {
      // The moves done undone and nothing else tried: the installation, the
      // package and the marker as they were, for the next run to apply.
      EXPECT_EQ(told.moves, c.moves_before_stop);
      EXPECT_TRUE(told.restored_);
      EXPECT_EQ(disk->files(), before);
    }
  }
}

} // namespace
