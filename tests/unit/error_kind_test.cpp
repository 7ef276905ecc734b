#include "platform/files.h"
#include "platform/memory.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <vector>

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

// A failure's cause is read after the path that it names has been put into
// words: the heap's answer, a block or none, leaves the cause as it was.
TEST(ErrorKinds, AnAllocationLeavesTheLastFailuresCause) {
  std::vector<std::size_t> sizes = {64};
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer ends the program where the heap refuses a block.
  sizes.push_back(std::numeric_limits<std::size_t>::max() / 2);
#endif
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    errno = EACCES;
    test::set_system_last_error(32); // a sharing violation, on Windows
    void *block = platform::heap_allocate(size);
    const int error = errno;
    const unsigned long last_error = test::system_last_error();
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(last_error, test::on_windows() ? 32UL : 0UL);
    platform::release(block);
  }
}

} // namespace
