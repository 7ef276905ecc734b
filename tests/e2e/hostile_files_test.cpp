// The files around a run, as an unlucky deployment or a local attacker would
// leave them: links to files and folders outside the installation, FIFOs,
// endless files, a journal made by hand. Each run must end as any other:
// status 0 without hanging, a clear record, the manager started where a run
// starts it, and nothing outside the installation read, changed or removed.

#include "support/path_checks.h"
#include "support/records.h"
#include "support/scratch.h"
#include "update_transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

namespace {

using test::contains;
using test::LAUNCHED;
using test::Path;
using test::UPDATING_FAILED;

using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

const char SECRET[] = "db_password=hunter2";

/// An installation with a folder beside it that no run may touch.
struct Scene {
  test::Installation installation;
  Path outside = installation.base().parent_path() / "outside";

  Scene() {
    installation.install_manager();
    test::write_file(outside / "a.txt", "outside a");
    test::write_file(outside / "b.txt", "outside b");
    test::write_file(outside / "p.txt", "outside p");
    test::write_file(outside / "x.txt", "outside x");
    test::write_file(outside / "secret", SECRET);
    test::write_file(outside / "root-only.log", "an administrator's log\n");
  }

  /// A link at `relative` in the installation to `target`; false where the
  /// system makes none.
  bool link(const std::string &relative, const Path &target) const {
    std::error_code error;
    std::filesystem::create_directories(installation.at(relative).parent_path());
    if (std::filesystem::is_directory(target))
      std::filesystem::create_directory_symlink(target, installation.at(relative), error);
    else
      std::filesystem::create_symlink(target, installation.at(relative), error);
    return !error && test::is_link(installation.at(relative));
  }

  /// A second name at `relative` in the installation for `target`; false
  /// where the system makes none.
  bool hard_link(const std::string &relative, const Path &target) const {
    std::error_code error;
    std::filesystem::create_directories(installation.at(relative).parent_path());
    std::filesystem::create_hard_link(target, installation.at(relative), error);
    return !error;
  }

  bool fifo(const std::string &relative) const {
    std::filesystem::create_directories(installation.at(relative).parent_path());
    return test::make_fifo(installation.at(relative));
  }

  bool null_device(const std::string &relative) const {
    std::filesystem::create_directories(installation.at(relative).parent_path());
    return test::make_null_device(installation.at(relative));
  }

  /// A journal as a run killed halfway leaves it, made by hand.
  void journal(const std::string &moves) const {
    installation.write(".updater_journal", "norvo-updater-journal 1\nstate open\n" + moves);
  }
};

/// Runs the updater; its status, or -1 when it has not ended within a bound
/// far above what any of these runs needs.
int run_bounded(const test::Installation &installation) {
  test::Child updater(test::updater_program(), {}, installation.base(),
                      installation.base().parent_path() / "console.txt");
  return updater.wait(20s);
}

/// Whether the installation holds `relative` under exactly that name, letter
/// case included, where a look by name would find it in any case.
bool stored_as(const test::Installation &installation, const std::string &relative) {
  const Path path = installation.at(relative);
  std::error_code error;
  const std::filesystem::directory_iterator items(path.parent_path(), error);
  return std::any_of(begin(items), end(items), [&](const auto &item) {
    return item.path().filename().native() == path.filename().native();
  });
}

/// Whether the installation's volume takes letters beyond ASCII in another
/// case for the same name, as Windows does (Wine does not).
bool folds_beyond_ascii(const test::Installation &installation) {
  installation.write("probe-\xc3\xa4", "");
  const bool folds = installation.has("probe-\xc3\x84");
  std::filesystem::remove(installation.at("probe-\xc3\xa4"));
  return folds;
}

bool has_record(const std::string &text, const std::string &piece) {
  return text.find(piece) != std::string::npos;
}

struct FileCase {
  std::string name;
  /// Sets the scene up; false when this system cannot make it.
  std::function<bool(Scene &)> prepare;
  std::string record; // a piece of one record on the console
  bool manager_started = true;
};

void PrintTo(const FileCase &c, std::ostream *out) { *out << c.name; }

const Files A_PACKAGE{{"a.txt", "new a"}};

std::vector<FileCase> file_cases() {
  return {
      // A run killed after the first of two moves; then the entries' folder
      // became a link to a folder outside.
      {"RecoveryThroughAFolderSwappedForALink",
       [](Scene &s) {
         s.journal("move 11 d/a.txt\nmove 11 d/b.txt\n");
         s.installation.write(".updater_backup/0", "old a");
         s.installation.write("d/a.txt", "new a");
         s.installation.write("d/b.txt", "old b");
         s.installation.write("files_to_update/files", "d/a.txt\nd/b.txt\n");
         s.installation.write("files_to_update/d/b.txt", "new b");
         std::filesystem::rename(s.installation.at("d"), s.installation.at("d.moved"));
         return s.link("d", s.outside);
       },
       "a symbolic link is on the way"},
      {"AHandMadeJournalThroughALink",
       [](Scene &s) {
         s.journal("move 11 lnk/p.txt\n");
         s.installation.write(".updater_backup/0", "kept original");
         return s.link("lnk", s.outside);
       },
       "a symbolic link is on the way"},
      // An entry whose folder is a link is refused as the update is planned,
      // before any file moves.
      {"AnEntryThroughALinkedFolder",
       [](Scene &s) {
         s.installation.stage("a.txt\nlnk/p.txt\n", "2.0",
                              {{"a.txt", "new a"}, {"lnk/p.txt", "new p"}});
         return s.link("lnk", s.outside);
       },
       test::record(records::ENTRY_REFUSED, "lnk/p.txt",
                    test::record(records::THROUGH_LINK, "lnk"))},
      {"TheLogFileIsALink",
       [](Scene &s) { return s.link("updater.log", s.outside / "root-only.log"); },
       test::record_start(records::LOG_FILE_UNAVAILABLE, "updater.log")},
      {"TheVersionFileIsALinkToASecret",
       [](Scene &s) {
         s.installation.stage("a.txt\n", "", A_PACKAGE);
         std::filesystem::remove(s.installation.at("files_to_update/version"));
         return s.link("files_to_update/version", s.outside / "secret");
       },
       test::updated_to("new")},
      {"TheListIsReachedThroughALinkedPackage",
       [](Scene &s) {
         test::write_file(s.outside / "pkg/files", "a.txt\n");
         test::write_file(s.outside / "pkg/a.txt", "outside package");
         return s.link("files_to_update", s.outside / "pkg");
       },
       "a symbolic link is on the way"},
      {"TheListIsAFifo",
       [](Scene &s) {
         s.installation.write("files_to_update/version", "2.0");
         return s.fifo("files_to_update/files");
       },
       "is not a regular file"},
      {"TheVersionIsAFifo",
       [](Scene &s) {
         s.installation.write("files_to_update/files", "a.txt\n");
         s.installation.write("files_to_update/a.txt", "new a");
         return s.fifo("files_to_update/version");
       },
       test::updated_to("new")},
      {"TheJournalIsAFifo", [](Scene &s) { return s.fifo(".updater_journal"); },
       "is not a regular file"},
      {"TheLogFileIsAFifo", [](Scene &s) { return s.fifo("updater.log"); },
       test::record_start(records::LOG_FILE_UNAVAILABLE, "updater.log")},
      // Opened at once and written without complaint, a device would take
      // the records and keep none.
      {"TheLogFileIsADevice", [](Scene &s) { return s.null_device("updater.log"); },
       test::record_start(records::LOG_FILE_UNAVAILABLE, "updater.log")},
      {"TheVersionIsALinkToAnEndlessDevice",
       [](Scene &s) {
         s.installation.stage("a.txt\n", "", A_PACKAGE);
         std::filesystem::remove(s.installation.at("files_to_update/version"));
         return s.link("files_to_update/version", "/dev/zero");
       },
       test::updated_to("new")},
      // A hard link is a file of its own at either name: one to a file
      // outside is neither written to as the log nor read as the list or the
      // journal.
      {"TheLogFileIsAHardLinkToAFileOutside",
       [](Scene &s) { return s.hard_link("updater.log", s.outside / "root-only.log"); },
       "names (hard links); it is not written to"},
      {"TheListIsAHardLinkToAFileOutside",
       [](Scene &s) {
         test::write_file(s.outside / "list", "a.txt\n");
         s.installation.stage("", "2.0", A_PACKAGE);
         std::filesystem::remove(s.installation.at("files_to_update/files"));
         return s.hard_link("files_to_update/files", s.outside / "list");
       },
       "names (hard links); it is not read"},
      // A link or a folder at the journal's name is no journal: it tells of
      // no update, and the manager starts.
      {"TheJournalIsALinkToAFileOutside",
       [](Scene &s) {
         test::write_file(s.outside / "journal", "norvo-updater-journal 1\nstate open\n");
         return s.link(".updater_journal", s.outside / "journal");
       },
       test::record(records::JOURNAL_UNREADABLE)},
      {"TheJournalIsAFolder",
       [](Scene &s) {
         std::filesystem::create_directory(s.installation.at(".updater_journal"));
         return true;
       },
       test::record(records::JOURNAL_UNREADABLE)},
      {"TheJournalIsAHardLinkToAFileOutside",
       [](Scene &s) {
         test::write_file(s.outside / "journal", "norvo-updater-journal 1\nstate open\n");
         return s.hard_link(".updater_journal", s.outside / "journal");
       },
       "names (hard links); it is not read"},
      {"TheListIsAHugeFile",
       [](Scene &s) {
         s.installation.stage("", "2.0", A_PACKAGE);
         // Sparse where the volume allows; a 32-bit Windows C library under
         // Wine cannot make one this large, and the scene is then skipped.
         std::error_code error;
         std::filesystem::resize_file(s.installation.at("files_to_update/files"),
                                      std::uintmax_t{64} << 30, error);
         return !error;
       },
       "bytes; it is not read"},
  };
}

class HostileFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(HostileFiles, NothingOutsideIsTouchedAndTheRunEnds) {
  const FileCase &c = GetParam();
  Scene scene;
  scene.installation.write("a.txt", "old a");
  if (!c.prepare(scene))
    GTEST_SKIP() << "this system cannot make the scene";
  const Files outside_before = test::snapshot(scene.outside);

  EXPECT_EQ(run_bounded(scene.installation), 0);
  const std::string console = scene.installation.console();
  EXPECT_TRUE(has_record(console, c.record)) << console;
  EXPECT_FALSE(has_record(console, SECRET));
  EXPECT_EQ(test::snapshot(scene.outside), outside_before);
  EXPECT_EQ(scene.installation.manager_starts(c.manager_started ? 1 : 0),
            c.manager_started ? 1 : 0);
  EXPECT_TRUE(has_record(console, LAUNCHED) == c.manager_started);
  if (std::filesystem::is_regular_file(
          std::filesystem::symlink_status(scene.installation.at("updater.log")))) {
    EXPECT_FALSE(has_record(scene.installation.log(), SECRET));
  }
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileFiles, ::testing::ValuesIn(file_cases()),
                         [](const ::testing::TestParamInfo<FileCase> &info) {
                           return info.param.name;
                         });

// The folder of the last entry is swapped for a link while the update runs,
// after the plan was made: that entry fails, and the update is undone.
TEST(HostileFiles, AFolderSwappedForALinkDuringTheUpdate) {
  Scene scene;
  if (!scene.link("probe", scene.outside))
    GTEST_SKIP() << "this system makes no links here";
  std::filesystem::remove(scene.installation.at("probe"));
  constexpr int kFiles = 20000;
  Files package;
  std::string list;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "dir" + std::to_string(i % 20) + "/file" + std::to_string(i);
    package[name] = "new";
    list += name + "\n";
  }
  scene.installation.write("late/x.txt", "old x");
  package["late/x.txt"] = "new x";
  list += "late/x.txt\n";
  scene.installation.stage(list, "2.0", package);
  const Files outside_before = test::snapshot(scene.outside);

  test::Child updater(test::updater_program(), {}, scene.installation.base(),
                      scene.installation.base().parent_path() / "console.txt");
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!scene.installation.has(".updater_journal") && updater.running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  std::filesystem::rename(scene.installation.at("late"), scene.installation.at("late.moved"));
  if (!scene.link("late", scene.outside))
    GTEST_SKIP() << "this system makes no links here";
  const bool swapped_in_time = scene.installation.has("files_to_update/late/x.txt");
  EXPECT_EQ(updater.wait(60s), 0);

  EXPECT_EQ(test::snapshot(scene.outside), outside_before);
  EXPECT_EQ(scene.installation.manager_starts(1), 1);
  if (!swapped_in_time)
    GTEST_SKIP() << "the update was done before the swap";
  const std::vector<std::string> messages = scene.installation.messages();
  EXPECT_TRUE(contains(messages, UPDATING_FAILED)) << scene.installation.log();
  EXPECT_FALSE(contains(messages, test::updated_to("2.0")));
  EXPECT_EQ(scene.installation.read("late.moved/x.txt"), "old x");
}

// On Windows a run holds each folder on an entry's way against renaming
// until it starts the manager: another program cannot move one away while
// the run waits for a file that a third holds.
TEST(HostileFiles, AFolderOnTheWayCannotBeRenamedWhileTheRunWaits) {
  if (!test::on_windows())
    GTEST_SKIP() << "folders are held open against renaming on Windows only";
  test::Installation installation;
  installation.install_manager();
  installation.write("sub/app.dll", "old app");
  installation.write("tail/held.dll", "old held");
  // Moved folder by folder: "sub" before "tail".
  installation.stage("sub/app.dll\ntail/held.dll\n", "2.0",
                     {{"sub/app.dll", "new app"}, {"tail/held.dll", "new held"}});
  auto holder = std::make_unique<test::ReplaceBlocker>(installation.at("tail/held.dll"));
  ASSERT_TRUE(holder->active());
  test::Child updater(test::updater_program(), {}, installation.base(),
                      installation.base().parent_path() / "console.txt");
  // Once "sub" has its new file, the run waits for the held file.
  while (!contains(installation.messages(), test::moved("sub/app.dll")) && updater.running())
    std::this_thread::sleep_for(20ms);
  std::error_code renamed;
  std::filesystem::rename(installation.at("sub"), installation.at("sub.moved"), renamed);
  EXPECT_TRUE(renamed) << "the folder was renamed while the run held it";
  holder.reset();
  EXPECT_EQ(updater.wait(test::scaled(60s)), 0);
  EXPECT_EQ(installation.read("sub/app.dll"), "new app") << installation.log();
  EXPECT_EQ(installation.read("tail/held.dll"), "new held");
}

// A folder outside mounted at a place that a run removes with everything in
// it: the reboot marker, a folder of the package (removed once the update is
// complete), or a leftover of an earlier update where a working folder goes.
// The mount point is never entered, nothing outside changes, the rest goes,
// and the run says what stays.
TEST(HostileFiles, AMountedFolderIsNeverEnteredByARemoval) {
  struct MountCase {
    std::string at;         ///< where the folder outside is mounted
    std::string beside;     ///< a file beside it, which goes, and where it was last
    std::string record;     ///< a piece of the record that says what stays
    std::string moved = {}; ///< where the mount point ends, if the run moves it
  };
  const MountCase cases[] = {
      {".need_reboot", "", test::REMOVING_FAILED},
      // The package is renamed as the update is complete, then removed.
      {"files_to_update/plugins", ".updater_done/beside.txt", test::REMOVING_FAILED,
       ".updater_done/plugins"},
      {".updater_backup/0", ".updater_backup/beside.txt",
       test::record_start(records::LEFTOVER_PASSED)},
      {".updater_done/deep/er", ".updater_done/deep/beside.txt",
       test::record_start(records::LEFTOVER_PASSED)},
  };
  for (const MountCase &c : cases) {
    SCOPED_TRACE(c.at);
    Scene scene;
    scene.installation.write("a.txt", "old a");
    scene.installation.stage("a.txt\n", "2.0", A_PACKAGE);
    std::filesystem::create_directories(scene.installation.at(c.at));
    if (!c.beside.empty())
      test::write_file(scene.installation.at(c.at).parent_path() / "beside.txt", "goes");
    test::write_file(scene.outside / "sub/deep.txt", "outside deep");
    test::BindMount mount(scene.outside, scene.installation.at(c.at));
    if (!c.moved.empty())
      mount.may_move_to(scene.installation.at(c.moved));
    if (!mount.active())
      GTEST_SKIP() << "folders cannot be mounted here (not root, or not Linux)";
    const Files outside_before = test::snapshot(scene.outside);

    EXPECT_EQ(run_bounded(scene.installation), 0);
    EXPECT_EQ(test::snapshot(scene.outside), outside_before);
    const std::string log = scene.installation.log();
    EXPECT_TRUE(has_record(log, c.record)) << log;
    EXPECT_TRUE(has_record(log, "is a mount point")) << log;
    EXPECT_TRUE(has_record(log, test::updated_to("2.0"))) << log;
    EXPECT_EQ(scene.installation.read("a.txt"), "new a");
    EXPECT_EQ(scene.installation.manager_starts(1), 1);
    if (!c.beside.empty()) {
      EXPECT_FALSE(scene.installation.has(c.beside));
    }
  }
}

// With standard error closed, no file of the run may take its place: every
// record is written once, to the log.
TEST(HostileFiles, ClosedStandardError) {
  test::Installation installation;
  installation.install_manager();
  installation.stage("a.txt\n", "2.0", A_PACKAGE);
  test::Child updater(test::updater_program(), {}, installation.base(), Path());
  ASSERT_TRUE(updater.started());
  EXPECT_EQ(updater.wait(20s), 0);
  const std::vector<std::string> messages = installation.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), test::moved("a.txt")), 1)
      << installation.log();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), LAUNCHED), 1);
  EXPECT_EQ(installation.read("a.txt"), "new a");
  EXPECT_EQ(installation.manager_starts(1), 1);
}

// Names that only look like what Windows refuses are plain files; names
// that Windows reads as devices are refused there, and only there.
TEST(HostileFiles, NamesThatWindowsReadsAsDevicesOrShortNames) {
  {
    test::Installation installation;
    installation.install_manager();
    const Files package{
        {"my_long_file~2_name.txt", "1"}, {"x~12345678.txt", "2"}, {"a~1.longext", "3"}};
    installation.stage("my_long_file~2_name.txt\nx~12345678.txt\na~1.longext\n", "2.0", package);
    EXPECT_EQ(installation.run(), 0);
    EXPECT_TRUE(contains(installation.messages(), test::updated_to("2.0"))) << installation.log();
    for (const auto &[name, contents] : package)
      EXPECT_EQ(installation.read(name), contents) << name;
  }
  if (!test::on_windows())
    return; // elsewhere these are plain names, and some name the tests' own devices
  // Superscript digits in the ANSI code page of the tests' Wine: "COM¹", "LPT³".
  const std::pair<std::string, std::string> refused[] = {
      {"CONIN$", "names a device"},          {"conout$.txt", "names a device"},
      {"CLOCK$", "names a device"},          {"COM\xb9", "names a device"},
      {"lpt\xb3.log", "names a device"},     {"PROGRA~1", "may be the short name"},
      {"AB~12.TXT", "may be the short name"}};
  for (const auto &[name, reason] : refused) {
    test::Installation installation;
    installation.install_manager();
    installation.write("a.txt", "old a");
    installation.stage("a.txt\n" + name + "\n", "2.0", A_PACKAGE);
    EXPECT_EQ(installation.run(), 0);
    const std::vector<std::string> messages = installation.messages();
    EXPECT_TRUE(contains(messages, UPDATING_FAILED)) << name << "\n" << installation.log();
    EXPECT_TRUE(has_record(installation.log(), reason)) << name << "\n" << installation.log();
    EXPECT_EQ(installation.read("a.txt"), "old a") << name;
    EXPECT_EQ(installation.manager_starts(1), 1);
  }
}

} // namespace

namespace {

// Whatever escapes, out of memory included, is recorded, and the manager is
// still started; the status is 0. A list just within its bound, of entries
// so short that they take far more memory as entries than as text, meets a
// memory limit here.
TEST(HostileFiles, OutOfMemoryStillStartsTheManager) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer cannot run within a small memory limit";
#endif
  if (test::on_windows())
    GTEST_SKIP() << "no memory limit for one program here";
  test::Installation installation;
  installation.install_manager();
  std::string list;
  for (list.reserve(std::size_t{32} << 20); list.size() < (std::size_t{32} << 20);)
    list += "a\n";
  installation.stage(list, "2.0", {});
  test::Child updater(
      "/bin/sh", {"-c", "ulimit -v 163840 && exec \"" + test::updater_program().string() + "\""},
      installation.base(), installation.base().parent_path() / "console.txt");
  EXPECT_EQ(updater.wait(60s), 0);
  const std::vector<std::string> messages = installation.messages();
  EXPECT_TRUE(
      contains(messages, test::record(records::UNEXPECTED_FAILURE, records::OUT_OF_MEMORY.text())))
      << installation.log().substr(0, 2000);
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.manager_starts(1), 1);
}

} // namespace

namespace {

// On Windows an installed name differs from a listed one in its letter case
// alone: the new file takes the name as installed, and an undone update puts
// the original back under it, within the run and from the journal alike.
TEST(HostileFiles, AnOriginalComesBackUnderItsOwnName) {
  if (!test::on_windows())
    GTEST_SKIP() << "names in two letter cases are two files here";
  // Spellings that Windows opens as one file are one entry listed twice,
  // letters beyond ASCII (here "\xc3\xa4" and "\xc3\x84", a and A with two
  // dots) folded as Windows folds them.
  struct Spelling {
    const char *installed, *listed, *again;
  };
  const Spelling spellings[] = {{"app.dll", "App.dll", "app.dll"},
                                {"app.dll", "App.dll", "app.dll."},
                                {"app.dll", "App.dll", "APP.DLL. "},
                                {"\xc3\xa4pp.dll", "\xc3\x84pp.dll", "\xc3\xa4pp.dll"}};
  for (const Spelling &s : spellings) {
    SCOPED_TRACE(s.again);
    test::Installation installation;
    if (static_cast<unsigned char>(s.installed[0]) >= 0x80 && !folds_beyond_ascii(installation))
      continue;
    installation.install_manager();
    installation.write(s.installed, "old app");
    installation.stage(std::string(s.listed) + "\n" + s.again + "\n", "2.0",
                       {{s.listed, "new app"}});
    EXPECT_EQ(installation.run(), 0);
    EXPECT_TRUE(has_record(installation.log(), test::record(records::LISTED_TWICE)))
        << installation.log();
    EXPECT_TRUE(stored_as(installation, s.installed)) << installation.log();
    EXPECT_FALSE(stored_as(installation, s.listed));
    EXPECT_EQ(installation.read(s.installed), "old app");
  }
  {
    // A run killed once the new file was in: the next run undoes it.
    test::Installation installation;
    installation.install_manager();
    installation.write("app.dll", "old app");
    installation.stage("App.dll\n", "2.0", {{"App.dll", "new app"}});
    const Path &base = installation.base();
    {
      UpdateTransaction transaction({base, base / PACKAGE_FOLDER_NAME, base / JOURNAL_FILE_NAME,
                                     base / BACKUP_FOLDER_NAME, base / DONE_PACKAGE_NAME});
      ASSERT_FALSE(transaction.begin({"App.dll"}, "2.0"));
      ASSERT_FALSE(transaction.apply(0));
    } // killed: it holds no folder any more
    EXPECT_EQ(installation.files().count("app.dll"), 1U);
    std::filesystem::remove_all(installation.at("files_to_update"));
    EXPECT_EQ(installation.run(), 0);
    EXPECT_TRUE(contains(installation.messages(), test::RESTORED)) << installation.log();
    const Files files = installation.files();
    EXPECT_EQ(files.count("app.dll"), 1U) << installation.log();
    EXPECT_EQ(files.count("App.dll"), 0U);
    EXPECT_EQ(installation.read("app.dll"), "old app");
  }
}

// The new file takes the installed name's letter case (letters beyond ASCII
// too, where the volume folds them), whether the folder's names are read once
// for all its entries or, in a folder with too many to keep, each name is
// looked up on its own.
TEST(HostileFiles, ANewFileTakesTheInstalledNamesLetterCase) {
  if (!test::on_windows())
    GTEST_SKIP() << "names in two letter cases are two files here";
  for (const int others : {0, 4200}) {
    SCOPED_TRACE(std::to_string(others) + " other names in the folder");
    test::Installation installation;
    installation.install_manager();
    for (int i = 0; i < others; ++i)
      installation.write("lib/other" + std::to_string(i), "");
    std::vector<std::pair<std::string, std::string>> names = {{"lib/app.dll", "lib/App.dll"},
                                                              {"lib/Tool.dll", "lib/tool.DLL"}};
    if (folds_beyond_ascii(installation))
      names.emplace_back("lib/\xc3\xa4rger.dll", "lib/\xc3\x84rger.dll");
    std::string list;
    Files package;
    for (const auto &[installed, listed] : names) {
      installation.write(installed, "old " + installed);
      list += listed + "\n";
      package[listed] = "new " + installed;
    }
    installation.stage(list, "2.0", package);
    EXPECT_EQ(installation.run(), 0);
    for (const auto &[installed, listed] : names) {
      EXPECT_TRUE(stored_as(installation, installed)) << installed << "\n" << installation.log();
      EXPECT_FALSE(stored_as(installation, listed)) << listed;
      EXPECT_EQ(installation.read(installed), "new " + installed);
    }
  }
}

// A file named as Windows names a device (`com1.log`), put in the package by
// another system, goes with the package like any other file.
TEST(HostileFiles, ADeviceNamedFileInThePackageIsRemoved) {
  test::Installation installation;
  installation.install_manager();
  installation.stage("a.txt\n", "2.0", A_PACKAGE);
  std::filesystem::create_directories(installation.at("files_to_update/sub"));
  if (!test::write_verbatim(installation.at("files_to_update/com1.log"), "stray") ||
      !test::write_verbatim(installation.at("files_to_update/sub/aux.txt"), "stray"))
    GTEST_SKIP() << "this system makes no file by such a name";
  EXPECT_EQ(installation.run(), 0);
  const std::vector<std::string> messages = installation.messages();
  EXPECT_TRUE(contains(messages, test::updated_to("2.0"))) << installation.log();
  EXPECT_FALSE(contains(messages, test::REMOVING_FAILED)) << installation.log();
  EXPECT_FALSE(installation.has("files_to_update"));
  EXPECT_EQ(installation.read("a.txt"), "new a");
}

} // namespace

namespace {

// A list longer than one update may hold, which could not be planned within
// a 32-bit process, is refused whole before anything moves; one of exactly
// the bound is planned, and fails here only at its first missing file.
TEST(HostileFiles, AListTooLongToPlanIsRefusedWhole) {
  for (const std::size_t entries :
       {UpdateTransaction::MAX_ENTRIES + 1, std::size_t{UpdateTransaction::MAX_ENTRIES}}) {
    SCOPED_TRACE(entries);
    test::Installation installation;
    installation.install_manager();
    installation.write("a.txt", "old a");
    std::string list = "a.txt\n";
    for (std::size_t i = 1; i < entries; ++i)
      list += "f\n";
    installation.stage(list, "2.0", A_PACKAGE);
    EXPECT_EQ(run_bounded(installation), 0);
    const std::vector<std::string> messages = installation.messages();
    const auto failed = std::find(messages.begin(), messages.end(), UPDATING_FAILED);
    ASSERT_NE(failed, messages.end()) << installation.log();
    ASSERT_NE(failed + 1, messages.end());
    const std::string too_long =
        "    invalid input: " +
        test::record(records::TOO_MANY_ENTRIES, entries, UpdateTransaction::MAX_ENTRIES);
    if (entries > UpdateTransaction::MAX_ENTRIES)
      EXPECT_EQ(failed[1], too_long);
    else
      EXPECT_NE(failed[1].find("f\"" + test::record_end(records::NOT_IN_PACKAGE)),
                std::string::npos)
          << failed[1];
    EXPECT_EQ(messages.back(), LAUNCHED);
    EXPECT_EQ(installation.read("a.txt"), "old a");
    EXPECT_FALSE(installation.has(JOURNAL_FILE_NAME));
  }
}

} // namespace
