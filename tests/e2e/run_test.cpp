// The updater's run as a whole, started as a user starts it: in the
// installation folder, with no arguments.

#include "support/path_checks.h"
#include "support/records.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

namespace {

using test::BANNER;
using test::contains;
using test::LAUNCHED;
using test::RESTORED;
using test::UPDATING_FAILED;

using Lines = std::vector<std::string>;

const std::string NO_PACKAGE = test::record(records::PACKAGE_DIR_MISSING);
const std::string NO_LIST = test::record(records::LIST_MISSING);
const std::string CANNOT_LAUNCH = test::record(records::LAUNCH_IMPOSSIBLE);
const std::string PACKAGE_CHECKED = test::record(records::PACKAGE_DIR_CHECKED);

TEST(Run, WithoutAPackageOnlyStartsTheManager) {
  test::Installation installation;
  installation.install_manager();
  installation.write(".need_reboot", "");
  EXPECT_EQ(installation.run(), 0);
  // The whole list is compared, order included, so one extra record, such as one about waiting for
  // a manager, fails the test.
  EXPECT_EQ(installation.messages(), (Lines{BANNER, NO_PACKAGE, LAUNCHED}));
  EXPECT_EQ(installation.console(), installation.log());
  // With no package nothing is applied, so the marker must outlive the run; a run that does apply
  // a package removes it.
  EXPECT_TRUE(installation.has(".need_reboot"));
}

TEST(Run, WithoutAPackageOrAManagerSaysSo) {
  test::Installation installation;
  // The exit status is 0 even though no manager could be started, so only the records tell this
  // outcome from a good run.
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.messages(), (Lines{BANNER, NO_PACKAGE, CANNOT_LAUNCH}));
}

TEST(Run, APackageWithoutItsListIsLeftAlone) {
  test::Installation installation;
  installation.install_manager();
  installation.write("files_to_update/app.dll", "new");
  installation.write("app.dll", "old");
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.messages(), (Lines{BANNER, PACKAGE_CHECKED, NO_LIST, LAUNCHED}));
  EXPECT_EQ(installation.read("files_to_update/app.dll"), "new");
  EXPECT_EQ(installation.read("app.dll"), "old");
}

TEST(Run, APackageThatIsAPlainFileHasNoList) {
  test::Installation installation;
  installation.write("files_to_update", "not a folder");
  EXPECT_EQ(installation.run(), 0);
  // The check for the package passes for a plain file too, so the run gets as far as looking for
  // the list inside it and stops there. No manager is installed here, hence the last record.
  EXPECT_EQ(installation.messages(), (Lines{BANNER, PACKAGE_CHECKED, NO_LIST, CANNOT_LAUNCH}));
  EXPECT_TRUE(installation.has("files_to_update"));
}

TEST(Run, EachRunAppendsToTheLog) {
  test::Installation installation;
  installation.install_manager();
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.messages(),
            (Lines{BANNER, NO_PACKAGE, LAUNCHED, BANNER, NO_PACKAGE, LAUNCHED}));
}

TEST(Run, LinesCarryALocalTimeStampAndTheSystemsLineEnding) {
  test::Installation installation;
  EXPECT_EQ(installation.run(), 0);
  std::string log = installation.log();
  const std::string eol = test::on_windows() ? "\r\n" : "\n";
  // 23 characters of stamp ("YYYY-MM-DD HH:MM:SS,mmm", positions 0 to 22) and 3 of separator;
  // substr below would throw if the log were shorter than 23.
  ASSERT_GE(log.size(), 26U);
  EXPECT_EQ(log.substr(23, 3), " | ");
  EXPECT_EQ(log.substr(log.size() - eol.size()), eol);
  size_t lines = 0;
  // Steps from one '\n' to the next and compares the characters that end there: with "\r\n" and a
  // '\n' at 40, those at 39 and 40. A bare '\n' on Windows therefore fails.
  for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1), ++lines)
    EXPECT_EQ(log.substr(at + 1 - eol.size(), eol.size()), eol);
  // One line each for the banner, the missing package and the manager that cannot be launched.
  EXPECT_EQ(lines, 3U);
}

TEST(Run, GoesOnWithTheConsoleWhenTheLogFileCannotBeOpened) {
  test::Installation installation;
  installation.install_manager();
  // A folder under the log's name keeps it from being opened as a file.
  std::filesystem::create_directory(installation.at("updater.log"));
  EXPECT_EQ(installation.run(), 0);
  std::string console = installation.console();
  const size_t banner = console.find(BANNER);
  const size_t warning =
      console.find(test::record_start(records::LOG_FILE_UNAVAILABLE, "updater.log"));
  // npos is the largest size_t, so a missing warning would pass the order check below; both must
  // be found first.
  EXPECT_NE(banner, std::string::npos) << console;
  EXPECT_NE(warning, std::string::npos) << console;
  EXPECT_LT(banner, warning) << console;
  EXPECT_NE(console.find(LAUNCHED), std::string::npos) << console;
  EXPECT_EQ(installation.manager_starts(1), 1);
}

TEST(Run, EveryPathFollowsTheWorkingDirectory) {
  // The updater's own folder is not the installation: nothing may land there.
  test::Installation installation;
  installation.install_manager();
  // Noted before the run, because a log may already lie there; the test asks only that the run
  // does not change this.
  const bool log_beside_program = test::exists(test::programs_folder() / "updater.log");
  EXPECT_EQ(installation.run(), 0);
  EXPECT_TRUE(installation.has("updater.log"));
  EXPECT_EQ(installation.manager_starts(1), 1);
  EXPECT_EQ(test::exists(test::programs_folder() / "updater.log"), log_beside_program);
}

} // namespace
