// The real Linux file layer's kept folders, with a folder moved at the one
// moment that no watch can tell of: after the folder was opened, before its
// watch is set. This program is linked with --wrap for inotify_add_watch, so
// that a test can make the move right before the first watch is added.

#include "platform/files.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <utility>

namespace {

/// What to do right before the next watch is added, once.
std::function<void()> &before_next_watch() {
  static std::function<void()> action;
  return action;
}

} // namespace

// The linker's --wrap names these two.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __real_inotify_add_watch(int fd, const char *path, std::uint32_t mask);

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap_inotify_add_watch(int fd, const char *path, std::uint32_t mask) {
  if (auto action = std::exchange(before_next_watch(), nullptr))
    action();
  return __real_inotify_add_watch(fd, path, mask);
}

namespace {

using test::Path;

// A folder moved out of the installation between its opening and its watch
// is never kept open: the operations after the one that it moved during go
// by its path, never into the folder where it went.
TEST(FolderWatch, AFolderMovedBeforeItsWatchIsNeverKept) {
  struct Case {
    const char *name;
    bool link; // a link to the moved folder takes its place, or a new folder
  };
  const Case cases[] = {{"a new folder in its place", false}, {"a link in its place", true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::ScratchDir scratch;
    const Path root = scratch.path() / "installation";
    const Path outside = scratch.path() / "outside";
    test::write_file(root / "p/q/a.txt", "installed");
    std::filesystem::create_directories(outside);
    const auto installation_folder = platform::real_base_folder(root);
    platform::BaseFolder &folder = *installation_folder;
    before_next_watch() = [&] {
      std::filesystem::rename(root / "p/q", outside / "q");
      if (c.link)
        std::filesystem::create_directory_symlink(outside / "q", root / "p/q");
      else
        std::filesystem::create_directory(root / "p/q");
    };
    (void)folder.kind_of("p/q/a.txt"); // the operation that the move interrupts
    ASSERT_FALSE(before_next_watch()) << "no watch was set";
    const auto outside_before = test::snapshot(outside);

    EXPECT_EQ(folder.create_file("p/q/new.txt", "new", platform::BaseFolder::Contents::written)
                  .has_value(),
              c.link);
    EXPECT_TRUE(folder.move_replace("p/q/a.txt", "p/q/b.txt"));
    EXPECT_EQ(test::snapshot(outside), outside_before);
    if (!c.link) {
      EXPECT_EQ(test::read_file(root / "p/q/new.txt"), "new");
    }
  }
}

} // namespace
