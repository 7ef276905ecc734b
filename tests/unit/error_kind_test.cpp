#include "platform/files.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

namespace {

using platform::ErrorKind;

// A failure's details name its cause, whatever call met it: a folder that
// still holds files is not "already exists", a file on a folder's way is not
// "not found" (but on Windows, which itself reports it so).
TEST(ErrorKinds, NameTheCause) {
  test::ScratchDir scratch;
  const test::Path &base = scratch.path();
  test::write_file(base / "full/held.txt", "");
  test::write_file(base / "plain", "a file");
  const auto installation_folder = platform::real_base_folder(base);
  platform::BaseFolder &folder = *installation_folder;

  const platform::Failure not_empty = folder.remove_empty_directory("full");
  ASSERT_TRUE(not_empty);
  EXPECT_EQ(not_empty->kind, ErrorKind::not_empty) << not_empty->message;
  EXPECT_STREQ(platform::kind_name(not_empty->kind), "folder not empty");

  const platform::Failure under_a_file = folder.create_directory("plain/sub");
  ASSERT_TRUE(under_a_file);
  EXPECT_EQ(under_a_file->kind,
            test::on_windows() ? ErrorKind::not_found : ErrorKind::not_a_directory)
      << under_a_file->message;
}

} // namespace
