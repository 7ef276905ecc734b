// The installation folder's operations on a real disk, in a scratch folder.

#include "platform/files.h"
#include "platform/output.h"
#include "support/path_checks.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

namespace {

using platform::ErrorKind;
using test::Path;

struct FolderFixture : ::testing::Test {
  test::ScratchDir scratch;
  Path base = scratch.path() / "install";
  Path outside = scratch.path() / "outside";
  std::shared_ptr<platform::BaseFolder> installation_folder = platform::real_base_folder(base);
  platform::BaseFolder &folder = *installation_folder;
  void SetUp() override {
    test::write_file(base / "a.txt", "a");
    test::write_file(base / "b.txt", "b");
    test::write_file(outside / "theirs.txt", "theirs");
  }
};

TEST_F(FolderFixture, RemovingATreeRemovesALinkNotWhatItLeadsTo) {
  std::error_code error;
  std::filesystem::create_directory_symlink(outside, base / "link", error);
  if (error || !test::is_link(base / "link"))
    GTEST_SKIP() << "this system makes no links here";
  std::filesystem::create_directories(base / "tree");
  std::filesystem::create_directory_symlink(outside, base / "tree/inner", error);
  // Nothing is reached through a link on the way.
  EXPECT_TRUE(folder.remove_tree("link/theirs.txt"));
  EXPECT_TRUE(folder.move_replace("a.txt", "link/theirs.txt"));
  EXPECT_EQ(test::read_file(outside / "theirs.txt"), "theirs");

  EXPECT_FALSE(folder.remove_tree("link"));
  EXPECT_FALSE(folder.remove_tree("tree"));
  EXPECT_FALSE(test::exists(base / "link"));
  EXPECT_FALSE(test::exists(base / "tree"));
  EXPECT_EQ(test::read_file(outside / "theirs.txt"), "theirs");
}

TEST_F(FolderFixture, MovesReplaceOnlyWhenAskedTo) {
  const platform::Failure refused = folder.move_no_replace("a.txt", "b.txt");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ErrorKind::already_exists) << refused->message;
  EXPECT_EQ(test::read_file(base / "a.txt"), "a");
  EXPECT_EQ(test::read_file(base / "b.txt"), "b");

  EXPECT_FALSE(folder.move_replace("a.txt", "b.txt"));
  EXPECT_FALSE(test::exists(base / "a.txt"));
  EXPECT_EQ(test::read_file(base / "b.txt"), "a");
}

TEST_F(FolderFixture, ATreeWithAReadOnlyFileIsRemoved) {
  test::write_file(base / "tree/locked.txt", "read-only");
  std::filesystem::permissions(base / "tree/locked.txt", std::filesystem::perms::owner_read);
  EXPECT_FALSE(folder.remove_tree("tree"));
  EXPECT_FALSE(test::exists(base / "tree"));
}

TEST_F(FolderFixture, TheDurableWriteReplacesItsFileAndWritesThroughNoLink) {
  const platform::Failure refused =
      folder.create_file("a.txt", "new", platform::BaseFolder::Contents::written);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ErrorKind::already_exists) << refused->message;
  EXPECT_EQ(test::read_file(base / "a.txt"), "a");

  std::error_code error;
  std::filesystem::create_symlink(outside / "theirs.txt", base / "a.txt.tmp", error);
  EXPECT_FALSE(platform::write_file_durably(folder, "a.txt", "new"));
  EXPECT_EQ(test::read_file(base / "a.txt"), "new");
  EXPECT_FALSE(test::exists(base / "a.txt.tmp"));
  EXPECT_EQ(test::read_file(outside / "theirs.txt"), "theirs");
}

// A durable write that fails leaves nothing at its temporary name, and what
// stood at the file's own name as it was.
TEST_F(FolderFixture, AFailedDurableWriteLeavesNoTemporaryFile) {
  struct Case {
    const char *name;
    std::string file;
    /// Makes the write fail; false when this system cannot.
    std::function<bool(FolderFixture &, std::unique_ptr<test::FullVolume> &)> refuse;
  };
  const Case cases[] = {
      {"the move refused: a folder holds the file's name", "held/journal",
       [](FolderFixture &f, std::unique_ptr<test::FullVolume> &) {
         test::write_file(f.base / "held/journal/inside.txt", "theirs");
         return true;
       }},
      {"the write refused: a full volume", "full/journal",
       [](FolderFixture &f, std::unique_ptr<test::FullVolume> &volume) {
         std::filesystem::create_directories(f.base / "full");
         volume = std::make_unique<test::FullVolume>(f.base / "full");
         return volume->active();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::FullVolume> volume;
    if (!c.refuse(*this, volume))
      continue;
    // What stands at the file's name: a folder's files, or nothing.
    auto standing = [&] {
      const Path path = base / c.file;
      return test::exists(path) ? test::snapshot(path) : decltype(test::snapshot(path)){};
    };
    const auto before = standing();
    EXPECT_TRUE(platform::write_file_durably(folder, c.file, "written"));
    EXPECT_FALSE(test::exists(base / (c.file + ".tmp")));
    EXPECT_EQ(standing(), before);
  }
}

// A file opened for appending keeps what it holds, is made when missing, and
// is never one that a link on its way or at its end leads to.
TEST_F(FolderFixture, AppendingKeepsTheFileAndWritesThroughNoLink) {
  for (const char *name : {"a.txt", "new.log"}) {
    platform::Result<platform::AppendFile> file = folder.open_for_appending(name);
    ASSERT_TRUE(file) << file.failure().message;
    EXPECT_FALSE(file->write("+"));
  }
  EXPECT_EQ(test::read_file(base / "a.txt"), "a+");
  EXPECT_EQ(test::read_file(base / "new.log"), "+");

  std::error_code error, file_error;
  std::filesystem::create_directory_symlink(outside, base / "link", error);
  std::filesystem::create_symlink(outside / "theirs.txt", base / "their.log", file_error);
  if (error || file_error || !test::is_link(base / "link"))
    GTEST_SKIP() << "this system makes no links here";
  for (const char *name : {"link/theirs.txt", "link/new.log", "their.log"})
    EXPECT_FALSE(folder.open_for_appending(name)) << name;
  EXPECT_EQ(test::read_file(outside / "theirs.txt"), "theirs");
  EXPECT_FALSE(test::exists(outside / "new.log"));
}

// A file's fingerprint is that of its bytes, wherever it lies, and never of
// what a link leads to; a folder has none. A disk of this machine keeps its
// file numbers, so a moved file keeps its identity there.
TEST_F(FolderFixture, AFingerprintTellsTheBytesAndFollowsNoLink) {
  test::write_file(base / "sub/copy.txt", "a");
  test::write_file(base / "other.txt", "A");
  const auto fingerprint = folder.fingerprint_of("a.txt");
  ASSERT_TRUE(fingerprint);
  EXPECT_EQ(folder.fingerprint_of("sub/copy.txt"), fingerprint);
  EXPECT_NE(folder.fingerprint_of("other.txt"), fingerprint);
  EXPECT_NE(folder.fingerprint_of("b.txt"), fingerprint);
  EXPECT_FALSE(folder.fingerprint_of("sub"));
  EXPECT_FALSE(folder.fingerprint_of("missing.txt"));
  EXPECT_EQ(*fingerprint, "1-af63dc4c8601ec8c"); // the size, and FNV-1a's 64 bits of "a"

  std::error_code error;
  std::filesystem::create_symlink(outside / "theirs.txt", base / "link.txt", error);
  if (!error && test::is_link(base / "link.txt")) {
    EXPECT_FALSE(folder.fingerprint_of("link.txt"));
  }

  ASSERT_TRUE(folder.keeps_file_numbers()) << "the scratch folder is on a volume like FAT";
  const auto identity = folder.identity_of("a.txt");
  ASSERT_FALSE(folder.move_no_replace("a.txt", "sub/a.txt"));
  EXPECT_EQ(folder.identity_of("sub/a.txt"), identity);
}

// The identities of a folder's entries asked together are those that each
// gives on its own, whatever is at each name: a file, one in another letter
// case, a folder, nothing, a link, or a name that the system reads
// otherwise than as written.
TEST_F(FolderFixture, IdentitiesAskedTogetherAreThoseOfEachOnItsOwn) {
  test::write_file(base / "d/one.txt", "1");
  test::write_file(base / "d/Two.txt", "22");
  test::write_file(base / "d/sub/x.txt", "x");
  std::error_code error;
  std::filesystem::create_symlink(outside / "theirs.txt", base / "d/link.txt", error);
  std::vector<Path> names{"one.txt", "two.txt", "sub", "missing.txt", "link.txt", "one.txt."};
  for (const Path &asked : {Path("d"), Path("d/sub"), Path("missing")}) {
    SCOPED_TRACE(asked.string());
    const auto together = folder.identities_in(asked, names);
    ASSERT_EQ(together.size(), names.size());
    for (std::size_t index = 0; index < names.size(); ++index) {
      SCOPED_TRACE(names[index].string());
      EXPECT_EQ(together[index], folder.identity_of(asked / names[index]));
    }
  }
  EXPECT_TRUE(folder.identities_in("d", {"one.txt", "two.txt"}).at(0));
  EXPECT_TRUE(folder.identities_in("d", {}).empty());
}

// The looks at an entry follow no link or junction on its way: they tell the
// link, or nothing, never what lies behind it (here a name in another letter
// case, which the stored name would show).
TEST_F(FolderFixture, LooksFollowNoLinkOnTheWay) {
  test::write_file(outside / "Sub/Theirs.txt", "theirs");
  std::filesystem::create_directories(base / "d");
  if (!test::make_folder_link(base / "link", outside) ||
      !test::make_folder_link(base / "d/link", outside))
    GTEST_SKIP() << "this system makes no links to folders";
  EXPECT_EQ(folder.kind_of("link"), platform::EntryKind::link);
  for (const Path entry : {"link/theirs.txt", "link/sub/theirs.txt", "d/link/sub/theirs.txt"}) {
    SCOPED_TRACE(entry.string());
    EXPECT_EQ(folder.kind_of(entry), platform::EntryKind::link);
    EXPECT_EQ(folder.identity_of(entry), std::nullopt);
    EXPECT_EQ(folder.stored_name(entry), entry);
  }
}

// A folder's names read whole, or nothing where they are not to be read so:
// the caller then looks each name up on its own.
TEST_F(FolderFixture, AFolderIsListedOnlyWhenItIsAPlainFolderBelowTheBase) {
  if (test::on_windows())
    GTEST_SKIP() << "each name is looked up on its own there";
  test::write_file(base / "d/x.txt", "x");
  test::write_file(base / "d/sub/y.txt", "y");
  std::error_code error;
  std::filesystem::create_directory_symlink(outside, base / "link", error);
  const bool links = !error && test::is_link(base / "link");
  auto sorted = [](std::optional<std::vector<Path::string_type>> names) {
    if (names)
      std::sort(names->begin(), names->end());
    return names;
  };
  using Names = std::vector<Path::string_type>;
  EXPECT_EQ(sorted(folder.names_in("d", 10)),
            (Names{Path("sub").native(), Path("x.txt").native()}));
  EXPECT_EQ(sorted(folder.names_in("d/sub", 10)), Names{Path("y.txt").native()});
  EXPECT_EQ(folder.names_in("d", 1), std::nullopt);
  EXPECT_EQ(folder.names_in("missing", 10), std::nullopt);
  EXPECT_EQ(folder.names_in("a.txt", 10), std::nullopt);
  if (links) {
    EXPECT_EQ(folder.names_in("link", 10), std::nullopt);
    EXPECT_EQ(folder.names_in("link/inner", 10), std::nullopt);
  }
}

// The folders that an operation passed through may move between it and the
// next (another program, swapping one for a link or taking it out of the
// installation): the next operation goes by the path as it is now, never
// into the folder where it went.
// A folder that the looks passed through is let go before it is itself
// moved or removed, whatever letter case names it, with the folders below it.
TEST_F(FolderFixture, AFolderLookedThroughCanBeMovedAndRemoved) {
  struct Case {
    const char *looked; // the entry looked at
    const char *moved;  // the folder moved to "moved", as named
    const char *after;  // where the entry is then
    bool other_case;    // `moved` names the folder in another letter case
  };
  const Case cases[] = {{"p/q/a.txt", "p", "moved/q/a.txt", false},
                        {"r/q/a.txt", "r/q", "moved/a.txt", false},
                        {"s/q/a.txt", "S", "moved/q/a.txt", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.moved);
    if (c.other_case && !folder.folds_case())
      continue;
    test::write_file(base / c.looked, "installed");
    ASSERT_EQ(folder.kind_of(c.looked), platform::EntryKind::file);
    ASSERT_FALSE(folder.identity_of(c.looked) == std::nullopt);
    EXPECT_FALSE(folder.move_no_replace(c.moved, "moved"));
    EXPECT_EQ(folder.kind_of(c.after), platform::EntryKind::file);
    EXPECT_EQ(test::read_file(base / c.after), "installed");
    EXPECT_FALSE(folder.remove_tree("moved"));
    EXPECT_FALSE(std::filesystem::exists(base / "moved"));
  }
}

// On Windows the folders that operations passed stay held, and so cannot be
// moved by another program, until the run moves or removes them itself: a
// folder that goes lets go of what is held below it, and of nothing whose
// name only begins like its own.
TEST_F(FolderFixture, AFolderThatGoesLetsGoOfNoOtherHeldFolder) {
  if (!test::on_windows())
    GTEST_SKIP() << "folders are not held here";
  for (const char *name : {"lib/a.txt", "lib2/a.txt", "lib.d/a.txt", "lib 2/a.txt"}) {
    test::write_file(base / name, "installed");
    ASSERT_EQ(folder.kind_of(name), platform::EntryKind::file) << name;
  }
  EXPECT_FALSE(folder.remove_tree("lib"));
  EXPECT_FALSE(std::filesystem::exists(base / "lib"));
  for (const char *held : {"lib2", "lib.d", "lib 2"}) {
    std::error_code error;
    std::filesystem::rename(base / held, base / "moved", error);
    EXPECT_TRUE(error) << held << " was let go as the folder \"lib\" went";
  }
}

TEST_F(FolderFixture, AFolderMovedAwayBetweenOperationsIsNotFollowed) {
  std::error_code error;
  std::filesystem::create_directory_symlink(outside, base / "probe", error);
  const bool links = !error && test::is_link(base / "probe");
  std::filesystem::remove(base / "probe", error);
  // Another program changes the folders: on Windows, only those that the
  // operations no longer hold, as when they are let go.
  const auto as_another_program = [&](const std::function<void()> &change) {
    try {
      change();
    } catch (const std::filesystem::filesystem_error &) {
      folder.let_go_of_folders();
      change();
    }
  };
  struct Move {
    const char *name;
    const char *folder; // moved away, with the entry in it
    std::string entry;  // in `folder`, below the installation
    bool link;          // a link to the outside takes the folder's place
  };
  const Move moves[] = {
      {"swapped for a link", "d", "d/a.txt", true},
      {"moved out of the installation", "e", "e/a.txt", false},
      {"the folder above moved out", "p", "p/q/a.txt", false},
  };
  // Removed and made anew, the folder is reached by its path again, whether
  // it lies in the base folder or in a folder that stays.
  for (const Path made_anew : {"r", "q/r"}) {
    SCOPED_TRACE(made_anew);
    test::write_file(base / made_anew / "a.txt", "old");
    ASSERT_EQ(folder.kind_of(made_anew / "a.txt"), platform::EntryKind::file);
    as_another_program([&] { std::filesystem::remove_all(base / made_anew); });
    test::write_file(base / made_anew / "a.txt", "made anew");
    EXPECT_EQ(folder.kind_of(made_anew / "a.txt"), platform::EntryKind::file);
    EXPECT_FALSE(folder.move_replace(made_anew / "a.txt", made_anew / "b.txt"));
    EXPECT_EQ(test::read_file(base / made_anew / "b.txt"), "made anew");
  }

  for (const Move &move : moves) {
    if (move.link && !links)
      continue;
    SCOPED_TRACE(move.name);
    test::write_file(base / move.entry, "installed");
    ASSERT_EQ(folder.kind_of(move.entry), platform::EntryKind::file);
    ASSERT_FALSE(folder.identity_of(move.entry) == std::nullopt);
    const Path away =
        move.link ? base / (std::string(move.folder) + ".moved") : outside / move.folder;
    as_another_program([&] { std::filesystem::rename(base / move.folder, away); });
    if (move.link)
      std::filesystem::create_directory_symlink(outside, base / move.folder);
    const auto outside_before = test::snapshot(outside);
    const auto away_before = test::snapshot(away);

    EXPECT_NE(folder.kind_of(move.entry), platform::EntryKind::file);
    EXPECT_TRUE(folder.move_replace("b.txt", move.entry));
    EXPECT_TRUE(folder.move_no_replace(move.entry, "taken.txt"));
    EXPECT_TRUE(folder.create_file(Path(move.entry).parent_path() / "new.txt", "new",
                                   platform::BaseFolder::Contents::written));
    EXPECT_TRUE(folder.remove_entry(move.entry));
    EXPECT_EQ(test::snapshot(outside), outside_before);
    EXPECT_EQ(test::snapshot(away), away_before);
    EXPECT_EQ(test::read_file(base / "b.txt"), "b");
  }
}

} // namespace

namespace {

// A volume that tells letter case apart, its folder holding two names that
// differ in case alone, is not taken for one that folds case: each name is a
// file of its own, and an entry is never taken for the other.
TEST(LetterCase, NamesThatDifferInCaseAloneAreTwoEntriesWhereTheVolumeTellsThemApart) {
  test::ScratchDir scratch;
  const Path base = scratch.path() / "install";
  test::write_file(base / "Data/config.ini", "theirs");
  if (std::filesystem::exists(base / "data"))
    GTEST_SKIP() << "this volume folds letter case";
  test::write_file(base / "data/config.ini", "ours");
  const auto folder = platform::real_base_folder(base);
  EXPECT_FALSE(folder->folds_case());
  EXPECT_EQ(folder->stored_name("data/config.ini"), Path("data/config.ini"));
  EXPECT_EQ(folder->stored_name("Data/config.ini"), Path("Data/config.ini"));
  EXPECT_FALSE(folder->move_replace("data/config.ini", "data/moved.ini"));
  EXPECT_EQ(test::read_file(base / "Data/config.ini"), "theirs");
  EXPECT_EQ(test::read_file(base / "data/moved.ini"), "ours");
}

} // namespace
