// The plan of an update alone, on a real folder: what it finds for each
// entry, where it stops, and that it changes nothing.

#include "package.h"
#include "support/path_checks.h"
#include "support/records.h"
#include "support/scratch.h"
#include "update_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using test::Path;

/// An entry as the list file names it, with the system's separator.
std::string entry(std::string text) {
  if (test::on_windows())
    for (char &c : text)
      if (c == '/')
        c = '\\';
  return text;
}

struct PlanFixture {
  test::ScratchDir scratch;
  Path base = scratch.path() / "install";
  std::shared_ptr<platform::BaseFolder> folder;

  PlanFixture() {
    test::write_file(base / "app.dll", "old app");
    test::write_file(base / "data/config.ini", "old config");
    for (const char *name : {"app.dll", "data/config.ini", "new/deep/plugin.dll",
                             "new/deep/other.dll", "new/top.dll", "readme"})
      test::write_file(base / PACKAGE_FOLDER_NAME / name, std::string("new ") + name);
    folder = platform::real_base_folder(base);
  }

  UpdatePlan plan(const std::vector<std::string> &entries,
                  const std::optional<std::string> &running_image = std::nullopt) const {
    std::vector<std::string> listed;
    listed.reserve(entries.size());
    for (const std::string &text : entries)
      listed.push_back(entry(text));
    return plan_update(*folder, PACKAGE_FOLDER_NAME, listed, platform::TextEncoding::native,
                       running_image);
  }
};

TEST(UpdatePlan, TellsWhatEachMoveDoesAndChangesNothing) {
  PlanFixture f;
  const auto before = test::snapshot(f.scratch.path());
  const UpdatePlan plan = f.plan({"app.dll", "new/deep/plugin.dll", "new/deep/other.dll",
                                  "new/top.dll", "data/config.ini", "readme"});
  EXPECT_EQ(test::snapshot(f.scratch.path()), before);
  EXPECT_FALSE(plan.refusal);
  EXPECT_FALSE(plan.running_image);

  struct Expected {
    const char *entry;
    bool replaces;
    int new_folders; // each missing folder is made once, by the first move that needs it
  };
  // Grouped by folder, the folders in the order of their names, the entries
  // of each as listed.
  const Expected expected[] = {{"app.dll", true, 0},
                               {"readme", false, 0},
                               {"data/config.ini", true, 0},
                               {"new/top.dll", false, 1},
                               {"new/deep/plugin.dll", false, 1},
                               {"new/deep/other.dll", false, 0}};
  ASSERT_EQ(plan.moves.size(), std::size(expected));
  const std::string_view kind =
      f.folder->keeps_file_numbers() ? NUMBER_IDENTITY : CONTENTS_IDENTITY;
  for (std::size_t i = 0; i < plan.moves.size(); ++i) {
    const JournalMove &move = plan.moves[i];
    SCOPED_TRACE(expected[i].entry);
    EXPECT_EQ(plan.moves.entry(move), entry(expected[i].entry));
    EXPECT_TRUE(move.movable);
    EXPECT_FALSE(move.in_place);
    EXPECT_EQ(move.replaces, expected[i].replaces);
    EXPECT_EQ(move.new_folders, expected[i].new_folders);
    EXPECT_EQ(plan.moves.identity(move).substr(0, kind.size()), kind);
  }
}

struct StopCase {
  std::vector<std::string> entries;
  const char *refusal; // what the refusal says of the last entry; nothing for a missing file
};

// The plan stops at the first entry that cannot be moved: the update fails
// there before anything moves, and the entries after it need no plan.
TEST(UpdatePlan, StopsAtTheFirstEntryThatCannotBeMoved) {
  const std::string inside_earlier = test::record_start(records::INSIDE_EARLIER);
  const StopCase cases[] = {
      {{"app.dll", "app.dll", "readme"}, records::LISTED_TWICE.text()},
      {{"new/deep/plugin.dll", "new/deep", "readme"}, records::HOLDS_EARLIER.text()},
      {{"new", "new/top.dll", "readme"}, inside_earlier.c_str()},
      {{"app.dll", "../outside.dll", "readme"}, ""},
      {{std::string(BACKUP_FOLDER_NAME) + "/app.dll", "readme"}, ""},
      {{"app.dll", "missing.dll", "readme"}, nullptr},
      // Read folder by folder, the missing file is found after "app.dll",
      // which is listed after it and so is never tried.
      {{"new/top.dll", "missing.dll", "app.dll"}, nullptr},
      // A folder that the package lacks: the entry in it is where the update
      // fails, whatever the entries after it would have been.
      {{"app.dll", "gone/file.dat", "app.dll"}, nullptr},
      {{"gone/file.dat", "gone/other.dat"}, nullptr},
  };
  for (const StopCase &c : cases) {
    SCOPED_TRACE(c.entries[c.entries.size() - 2]);
    PlanFixture f;
    const auto before = test::snapshot(f.scratch.path());
    const UpdatePlan plan = f.plan(c.entries);
    EXPECT_EQ(test::snapshot(f.scratch.path()), before);
    ASSERT_EQ(plan.moves.size(), c.entries.size() - 1);
    EXPECT_FALSE(plan.moves.back().movable);
    for (std::size_t i = 0; i + 1 < plan.moves.size(); ++i)
      EXPECT_TRUE(plan.moves[i].movable);
    if (!c.refusal) {
      EXPECT_FALSE(plan.refusal);
      continue;
    }
    ASSERT_TRUE(plan.refusal);
    const std::string named = "the entry \"" + entry(c.entries[c.entries.size() - 2]) + "\" ";
    EXPECT_EQ(plan.refusal->substr(0, named.size()), named);
    EXPECT_NE(plan.refusal->find(c.refusal), std::string::npos) << *plan.refusal;
  }
}

// A package file that is a second name of the installed one is in place
// already; the installed file that is the running updater's image is marked,
// so that its kept original is not removed while it runs.
TEST(UpdatePlan, KnowsASecondNameOfTheInstalledFileAndTheRunningImage) {
  PlanFixture f;
  const Path packaged = f.base / PACKAGE_FOLDER_NAME / "app.dll";
  std::filesystem::remove(packaged);
  std::error_code error;
  std::filesystem::create_hard_link(f.base / "app.dll", packaged, error);
  if (error)
    GTEST_SKIP() << "this volume makes no second names: " << error.message();
  // Listed first, "data/config.ini" is moved second, folder by folder: the
  // plan marks the move by its place.
  const UpdatePlan plan =
      f.plan({"data/config.ini", "app.dll"}, f.folder->identity_of("data/config.ini"));
  ASSERT_EQ(plan.moves.size(), 2U);
  EXPECT_EQ(plan.moves.entry(plan.moves[1]), entry("data/config.ini"));
  EXPECT_TRUE(plan.moves[0].in_place);
  EXPECT_FALSE(plan.moves[1].in_place);
  EXPECT_EQ(plan.running_image, std::optional<std::size_t>(1));
}

// A link on an entry's way would take its move, or its kept original,
// wherever the link points.
TEST(UpdatePlan, RefusesAnEntryWhoseWayPassesThroughALink) {
  PlanFixture f;
  std::filesystem::create_directories(f.scratch.path() / "outside");
  std::error_code error;
  std::filesystem::create_directory_symlink(f.scratch.path() / "outside", f.base / "linked", error);
  if (error || !test::is_link(f.base / "linked"))
    GTEST_SKIP() << "this system makes no links here";
  test::write_file(f.base / PACKAGE_FOLDER_NAME / "linked/x.dll", "new x");
  const UpdatePlan plan = f.plan({"app.dll", "linked/x.dll", "readme"});
  ASSERT_EQ(plan.moves.size(), 2U);
  ASSERT_TRUE(plan.refusal);
  EXPECT_NE(plan.refusal->find(test::record_start(records::THROUGH_LINK)), std::string::npos)
      << *plan.refusal;
  EXPECT_TRUE(test::snapshot(f.scratch.path() / "outside").empty());
}

} // namespace
