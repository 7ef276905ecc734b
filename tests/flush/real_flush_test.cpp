// The durable write on a real disk, through the real Linux file layer, with
// every fsync and syncfs that the layer makes seen on its way to the system:
// this program is linked with --wrap for both, so that each call lands in
// the wrappers below, which note what the descriptor names and how the call
// ended, and then make it. The power-cut tests replace these calls with a
// model; here the real ones are checked.

#include "norvo_manager_updater.h"
#include "platform/files.h"
#include "support/records.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct Flush {
  std::string call;     // "fsync" or "syncfs"
  std::string target;   // what the descriptor named as the call was made
  int access = 0;       // O_RDONLY, O_WRONLY, O_RDWR or O_PATH
  int error = 0;        // errno, when the call failed
  std::string contents; // a file's, as it was flushed
};

std::vector<Flush> &flushes() {
  static std::vector<Flush> made;
  return made;
}

Flush describe(const char *call, int fd) {
  Flush flush{call, {}, 0, 0, {}};
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length > 0)
    flush.target.assign(target, static_cast<std::size_t>(length));
  const int flags = ::fcntl(fd, F_GETFL);
  flush.access = flags < 0 ? -1 : (flags & O_PATH) ? O_PATH : (flags & O_ACCMODE);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    flush.contents = test::read_file(flush.target);
  return flush;
}

} // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker's --wrap names it
extern "C" int __real_fsync(int fd);
// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker's --wrap names it
extern "C" int __real_syncfs(int fd);

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker's --wrap names it
extern "C" int __wrap_fsync(int fd) {
  Flush flush = describe("fsync", fd);
  const int result = __real_fsync(fd);
  const int error = errno;
  flush.error = result == 0 ? 0 : error;
  flushes().push_back(flush);
  errno = error;
  return result;
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the linker's --wrap names it
extern "C" int __wrap_syncfs(int fd) {
  Flush flush = describe("syncfs", fd);
  const int result = __real_syncfs(fd);
  const int error = errno;
  flush.error = result == 0 ? 0 : error;
  flushes().push_back(flush);
  errno = error;
  return result;
}

namespace {

using test::Path;

std::string described(const std::vector<Flush> &made) {
  std::string text;
  for (const Flush &flush : made)
    text += flush.call + " " + flush.target + " (access " + std::to_string(flush.access) +
            ", errno " + std::to_string(flush.error) + ")\n";
  return text;
}

/// The real path of a folder, as /proc names what a descriptor holds.
std::string real(const Path &path) { return std::filesystem::canonical(path).string(); }

TEST(RealFlush, ADurableWriteFlushesTheNewFileThroughItsWritingHandleAndThenItsFolder) {
  struct Case {
    const char *what;
    Path file;
    const char *before;      // the file's contents before, or null
    bool leftover_temporary; // a ".tmp" of an earlier write left beside it
  };
  const Case cases[] = {
      {"a new file in a subfolder", "state/run", nullptr, false},
      {"a file replaced in a subfolder", "state/run", "old", false},
      {"over a leftover temporary", "state/run", "old", true},
      {"two folders deep", "state/deeper/run", nullptr, false},
      {"in the folder itself", "run", "old", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    test::ScratchDir scratch;
    const Path root = scratch.path() / "installation";
    std::filesystem::create_directories((root / c.file).parent_path());
    if (c.before)
      test::write_file(root / c.file, c.before);
    Path temporary = c.file;
    temporary += ".tmp";
    if (c.leftover_temporary)
      test::write_file(root / temporary, "half");
    const auto installation_folder = platform::real_base_folder(root);
    platform::BaseFolder &folder = *installation_folder;

    flushes().clear();
    EXPECT_FALSE(platform::write_file_durably(folder, c.file, "contents"));
    const std::vector<Flush> made = flushes();

    EXPECT_EQ(test::read_file(root / c.file), "contents");
    EXPECT_FALSE(std::filesystem::exists(root / temporary));
    // The new file while it still has its temporary name, flushed through the
    // handle that wrote it; then, once it is renamed, the folder that holds it.
    ASSERT_EQ(made.size(), 2U) << described(made);
    EXPECT_EQ(made[0].call, "fsync");
    EXPECT_EQ(made[0].target, real(root) + "/" + temporary.string());
    EXPECT_EQ(made[0].access, O_WRONLY);
    EXPECT_EQ(made[0].error, 0);
    EXPECT_EQ(made[1].call, "fsync");
    EXPECT_EQ(made[1].target, real((root / c.file).parent_path()));
    EXPECT_NE(made[1].access, O_PATH) << "an O_PATH descriptor flushes nothing";
    EXPECT_EQ(made[1].error, 0);
  }
}

TEST(RealFlush, AnUpdateFlushesEveryMoveBeforeItsJournalSaysDoneAndEachJournalWithItsFolder) {
  test::Installation installation;
  installation.install_manager();
  installation.write("lib/old.dll", "old");
  installation.stage("lib/old.dll\nlib/new.dll\n", "3.0",
                     {{"lib/old.dll", "new"}, {"lib/new.dll", "added"}});
  const std::string base = real(installation.base());
  const std::string journal = base + "/" + JOURNAL_FILE_NAME + ".tmp";

  flushes().clear();
  {
    test::WorkingDirectory in_installation(installation.base());
    NorvoManagerUpdater updater(installation.base(),
                                platform::real_base_folder(installation.base()));
    updater.run();
  }
  const std::vector<Flush> made = flushes();
  ASSERT_TRUE(test::contains(installation.messages(), test::LAUNCHED)) << installation.log();
  EXPECT_EQ(installation.read("lib/old.dll"), "new");
  EXPECT_EQ(installation.read("lib/new.dll"), "added");

  // Every flush went through, none through a descriptor that cannot flush.
  for (const Flush &flush : made) {
    EXPECT_EQ(flush.error, 0) << described(made);
    EXPECT_NE(flush.access, O_PATH) << described(made);
  }
  // Each state of the journal: its file flushed through the handle that wrote
  // it, then the installation folder that the rename changed.
  std::vector<std::size_t> journal_writes;
  for (std::size_t i = 0; i < made.size(); ++i) {
    if (made[i].target != journal)
      continue;
    journal_writes.push_back(i);
    EXPECT_EQ(made[i].call, "fsync");
    EXPECT_EQ(made[i].access, O_WRONLY);
    ASSERT_LT(i + 1, made.size()) << described(made);
    EXPECT_EQ(made[i + 1].call, "fsync");
    EXPECT_EQ(made[i + 1].target, base) << described(made);
  }
  // The plan before the first move, and the mark that every move is in,
  // with all the moves on disk before it: the volume is synced in between.
  // A power cut right after that mark must never find a committed journal
  // over moves that did not reach the disk.
  ASSERT_GE(journal_writes.size(), 2U) << described(made);
  const auto committed =
      std::find_if(journal_writes.begin(), journal_writes.end(), [&](std::size_t i) {
        return made[i].contents.find("\nstate committed\n") != std::string::npos;
      });
  ASSERT_NE(committed, journal_writes.end()) << described(made);
  const auto synced = std::find_if(made.begin() + static_cast<long>(journal_writes.front()),
                                   made.begin() + static_cast<long>(*committed),
                                   [](const Flush &flush) { return flush.call == "syncfs"; });
  ASSERT_NE(synced, made.begin() + static_cast<long>(*committed))
      << "the journal said committed before the moves were synced\n"
      << described(made);
  EXPECT_EQ(synced->target, base);
}

} // namespace
