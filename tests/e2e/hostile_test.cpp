// Packages that no build tool would make: huge lists, huge entries and
// version files, bytes that are no text. Each run must end as any other: a
// clear record, the manager started, and the installation either wholly
// updated or left as it was.

#include "support/records.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace {

using test::contains;
using test::LAUNCHED;
using test::RESTORED;
using test::UPDATING_FAILED;

using namespace std::string_literals;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

enum class Outcome { updated, untouched };

struct HostileCase {
  std::string name; // a test name: letters and digits only
  std::string list;
  std::string version;
  Files package; // staged beside the list
  Outcome outcome = Outcome::untouched;
  std::string record;      // a piece of one record of the run
  bool posix_only = false; // needs a path longer than Windows allows
};

// Shown by the test's name; the whole lists are too long to print.
void PrintTo(const HostileCase &c, std::ostream *out) { *out << c.name; }

std::string repeated(const std::string &piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;

  // A list of 100,000 entries of which the package holds the first 200: the
  // first missing one fails the update, and the 200 moved go back.
  {
    HostileCase c;
    c.name = "AHundredThousandEntriesMostlyMissing";
    c.version = "2.0";
    c.outcome = Outcome::untouched;
    c.record = "file200.dat\"" + test::record_end(records::NOT_IN_PACKAGE);
    for (int i = 0; i < 100000; ++i) {
      std::string entry = "pkg/file" + std::to_string(i) + ".dat";
      if (i < 200)
        c.package[entry] = "new " + std::to_string(i);
      c.list += entry + "\r\n";
    }
    cases.push_back(std::move(c));
  }

  const Files a_file{{"a.txt", "new a"}};
  cases.push_back({"AFourThousandCharacterName", "a.txt\r\n" + std::string(4000, 'n') + "\r\n",
                   "2.0", a_file, Outcome::untouched, test::record_end(records::NOT_IN_PACKAGE)});
  cases.push_back(
      {"AFourThousandCharacterPathInTwentyFolders",
       "a.txt\r\n" + repeated(std::string(199, 'd') + "/", 19) + std::string(200, 'f') + "\r\n",
       "2.0", a_file, Outcome::untouched, test::record_end(records::NOT_IN_PACKAGE)});
  cases.push_back({"AFourThousandCharacterClimbOut", "a.txt\r\n" + repeated("../", 1333) + "x\r\n",
                   "2.0", a_file, Outcome::untouched, test::record(records::CLIMBS_OUT)});
  {
    // Nearly 4,000 characters in 1,990 new folders, all there: it moves.
    const std::string deep = repeated("a/", 1990) + "f";
    cases.push_back({"ANearlyFourThousandCharacterPathInNewFolders",
                     "a.txt\r\n" + deep + "\r\n",
                     "2.0",
                     {{"a.txt", "new a"}, {deep, "deep"}},
                     Outcome::updated,
                     test::moved(deep),
                     true});
  }
  cases.push_back({"AListOfOneLineOfAMebibyte",
                   std::string(1 << 20, 'x'),
                   "2.0",
                   {},
                   Outcome::untouched,
                   test::record_end(records::NOT_IN_PACKAGE)});

  cases.push_back({"ANulByteInAnEntry", "a.txt\r\nb\0c.txt\r\n"s, "2.0", a_file, Outcome::untouched,
                   test::record(records::HOLDS_NUL)});
  cases.push_back({"ANulByteHidingAClimbOut", "a.txt\r\na.txt\0/../../outside.txt\r\n"s, "2.0",
                   a_file, Outcome::untouched, test::record(records::HOLDS_NUL)});
  cases.push_back({"ANulByteAloneOnALine", "a.txt\r\n\0\r\n"s, "2.0", a_file, Outcome::untouched,
                   test::record(records::HOLDS_NUL)});

  // Names that are no valid UTF-8: bytes on POSIX, code page characters on
  // Windows; either way plain names inside the installation. The overlong
  // "\xc0\xaf" is a slash only to a careless decoder.
  const std::string invalid = "\xff\xfe.dll", truncated = "\xe2\x82.txt",
                    overlong = "..\xc0\xaf..\xc0\xaf"
                               "outside.txt";
  // The log shows bytes that are no character as escapes; in a Windows code
  // page these ones are characters.
  cases.push_back({"InvalidByteSequencesInNames",
                   invalid + "\r\n" + truncated + "\r\n" + overlong + "\r\n",
                   "2.0",
                   {{invalid, "new 1"}, {truncated, "new 2"}, {overlong, "new 3"}},
                   Outcome::updated,
                   test::on_windows() ? test::moved(overlong)
                                      : test::moved(R"(..\xc0\xaf..\xc0\xafoutside.txt)")});

  // The record shows the version's two ends and says where it is cut.
  cases.push_back({"AVersionFileOfAMebibyte", "a.txt\r\n", std::string(1 << 20, '7'), a_file,
                   Outcome::updated,
                   test::record_start(records::UPDATED) + std::string(2048, '7') +
                       test::record(records::TEXT_CUT, std::size_t{1} << 20) +
                       std::string(2048, '7') + test::record_end(records::UPDATED)});
  return cases;
}

bool has_record(const Lines &messages, const std::string &piece) {
  return std::any_of(messages.begin(), messages.end(), [&](const std::string &message) {
    return message.find(piece) != std::string::npos;
  });
}

/// Makes the folders above `relative` in `root` a few hundred at a time:
/// std::filesystem::create_directories, which staging uses, refuses to make
/// a thousand at once.
void make_parent_folders(const test::Path &root, const std::string &relative) {
  test::Path folder = root;
  int made = 0;
  for (const test::Path &step : platform::path_from_native(relative).parent_path()) {
    folder /= step;
    if (++made % 500 == 0)
      std::filesystem::create_directories(folder);
  }
  std::filesystem::create_directories(folder);
}

class HostilePackage : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostilePackage, AppliesWhollyOrNotAtAll) {
  const HostileCase &c = GetParam();
  if (c.posix_only && test::on_windows())
    GTEST_SKIP() << "paths this long need long path support";
  test::Installation installation;
  installation.install_manager();
  installation.write("a.txt", "old a");
  installation.write("keep.txt", "untouched");
  const Files before = installation.files();
  for (const auto &[relative, contents] : c.package)
    make_parent_folders(installation.at("files_to_update"), relative);
  installation.stage(c.list, c.version, c.package);

  EXPECT_EQ(installation.run(), 0);
  const Lines messages = installation.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), LAUNCHED);
  EXPECT_EQ(installation.manager_starts(1), 1);
  EXPECT_TRUE(has_record(messages, c.record)) << "no record holds: " << c.record.substr(0, 200);
  EXPECT_FALSE(installation.has("files_to_update"));
  EXPECT_FALSE(installation.has(".updater_journal"));
  EXPECT_FALSE(installation.has(".updater_backup"));

  if (c.outcome == Outcome::untouched) {
    EXPECT_TRUE(has_record(messages, UPDATING_FAILED));
    EXPECT_TRUE(has_record(messages, RESTORED));
    EXPECT_EQ(installation.files(), before);
  } else {
    EXPECT_FALSE(has_record(messages, UPDATING_FAILED));
    for (const auto &[relative, contents] : c.package)
      EXPECT_EQ(installation.read(relative), contents) << relative.substr(0, 200);
    EXPECT_EQ(installation.read("keep.txt"), "untouched");
  }

  // Nothing lands beside the installation.
  for (const auto &item : std::filesystem::directory_iterator(installation.base().parent_path()))
    if (item.path() != installation.base() && item.path().filename() != "console.txt")
      ADD_FAILURE() << "written outside the installation: " << item.path();
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostilePackage, ::testing::ValuesIn(hostile_cases()),
                         [](const ::testing::TestParamInfo<HostileCase> &info) {
                           return info.param.name;
                         });

} // namespace
