// The installation folder's operations on a real disk, in a scratch folder.

#include "platform/files.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

namespace {

using platform::ErrorKind;
using test::Path;

struct FolderFixture : ::testing::Test {
  test::ScratchDir scratch;
  Path base = scratch.path() / "install";
  Path outside = scratch.path() / "outside";
  platform::BaseFolder folder{base};
  void SetUp() override {
    test::write_file(base / "a.txt", "a");
    test::write_file(base / "b.txt", "b");
    test::write_file(outside / "theirs.txt", "theirs");
  }
};

TEST_F(FolderFixture, RemovingATreeRemovesALinkNotWhatItLeadsTo) {
  std::error_code error;
  std::filesystem::create_directory_symlink(outside, base / "link", error);
  if (error || !platform::is_link(base / "link"))
    GTEST_SKIP() << "this system makes no links here";
  std::filesystem::create_directories(base / "tree");
  std::filesystem::create_directory_symlink(outside, base / "tree/inner", error);
  // Nothing is reached through a link on the way.
  EXPECT_TRUE(folder.remove_tree("link/theirs.txt"));
  EXPECT_TRUE(folder.move_replace("a.txt", "link/theirs.txt"));
  EXPECT_EQ(test::read_file(outside / "theirs.txt"), "theirs");

  EXPECT_FALSE(folder.remove_tree("link"));
  EXPECT_FALSE(folder.remove_tree("tree"));
  EXPECT_FALSE(platform::exists(base / "link"));
  EXPECT_FALSE(platform::exists(base / "tree"));
  EXPECT_EQ(test::read_file(outside / "theirs.txt"), "theirs");
}

TEST_F(FolderFixture, MovesReplaceOnlyWhenAskedTo) {
  const platform::Failure refused = folder.move_no_replace("a.txt", "b.txt");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ErrorKind::already_exists) << refused->message;
  EXPECT_EQ(test::read_file(base / "a.txt"), "a");
  EXPECT_EQ(test::read_file(base / "b.txt"), "b");

  EXPECT_FALSE(folder.move_replace("a.txt", "b.txt"));
  EXPECT_FALSE(platform::exists(base / "a.txt"));
  EXPECT_EQ(test::read_file(base / "b.txt"), "a");
}

TEST_F(FolderFixture, ATreeWithAReadOnlyFileIsRemoved) {
  test::write_file(base / "tree/locked.txt", "read-only");
  std::filesystem::permissions(base / "tree/locked.txt", std::filesystem::perms::owner_read);
  EXPECT_FALSE(folder.remove_tree("tree"));
  EXPECT_FALSE(platform::exists(base / "tree"));
}

TEST_F(FolderFixture, TheDurableWriteReplacesItsFileAndWritesThroughNoLink) {
  const platform::Failure refused =
      folder.create_file("a.txt", "new", platform::BaseFolder::Contents::written);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ErrorKind::already_exists) << refused->message;
  EXPECT_EQ(test::read_file(base / "a.txt"), "a");

  std::error_code error;
  std::filesystem::create_symlink(outside / "theirs.txt", base / "a.txt.tmp", error);
  EXPECT_FALSE(folder.write_file_durably("a.txt", "new"));
  EXPECT_EQ(test::read_file(base / "a.txt"), "new");
  EXPECT_FALSE(platform::exists(base / "a.txt.tmp"));
  EXPECT_EQ(test::read_file(outside / "theirs.txt"), "theirs");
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
  if (!error && platform::is_link(base / "link.txt")) {
    EXPECT_FALSE(folder.fingerprint_of("link.txt"));
  }

  ASSERT_TRUE(folder.keeps_file_numbers()) << "the scratch folder is on a volume like FAT";
  const auto identity = folder.identity_of("a.txt");
  ASSERT_FALSE(folder.move_no_replace("a.txt", "sub/a.txt"));
  EXPECT_EQ(folder.identity_of("sub/a.txt"), identity);
}

} // namespace
