// Windows only: the identities that a folder's listing tells, beside those
// that an open of each file tells.

#include "platform/win32/held_folders.h"
#include "platform/win32/identity.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using platform::Path;
using platform::win32::ListedIdentity;

// What the listing tells of a file is what an open tells, number, size and
// time alike: for a file written, one rewritten, one moved in from another
// folder (the number kept), in any letter case asked and past the first
// request's worth of entries, when as many are asked; a name not there is told missing, and a
// folder or a name that Windows reads otherwise is left to an open.
TEST(ListedIdentities, AreWhatAnOpenOfEachFileTells) {
  test::ScratchDir scratch;
  const Path folder = scratch.path() / "d";
  for (int number = 0; number < 1500; ++number)
    test::write_file(folder / ("filler_with_a_longer_name_" + std::to_string(number) + ".dat"),
                     std::string(static_cast<std::size_t>(number), 'x'));
  test::write_file(folder / "One.txt", "one");
  test::write_file(folder / "rewritten.txt", "before");
  test::write_file(scratch.path() / "elsewhere/moved.txt", "moved");
  std::filesystem::create_directories(folder / "sub");
  platform::HoldWaits waits;
  platform::win32::ScopedHandle held;
  ASSERT_FALSE(platform::win32::hold_folder(folder, held, waits));
  test::write_file(folder / "rewritten.txt", "after, longer");
  std::filesystem::rename(scratch.path() / "elsewhere/moved.txt", folder / "moved.txt");

  struct Case {
    Path name;
    bool told;  // by the listing
    bool there; // an entry, whose identity an open of the name as written tells
  };
  const Case cases[] = {{"one.txt", true, true},
                        {"ONE.TXT", true, true},
                        {"rewritten.txt", true, true},
                        {"moved.txt", true, true},
                        {"missing.txt", true, false},
                        {"sub", false, true},
                        {"one.txt.", false, false}, // whose whole path is the file's
                        {L"\u00e9t\u00e9.txt", false, false}};
  std::vector<Case> asked(std::begin(cases), std::end(cases));
  for (int number = 0; number < 1500; ++number)
    asked.push_back({"filler_with_a_longer_name_" + std::to_string(number) + ".dat", true, true});
  std::vector<Path> names;
  names.reserve(asked.size());
  for (const Case &c : asked)
    names.push_back(c.name);
  const std::vector<ListedIdentity> listed = platform::win32::listed_identities(held.get(), names);
  ASSERT_EQ(listed.size(), names.size());
  for (std::size_t index = 0; index < names.size(); ++index) {
    const Case &c = asked[index];
    SCOPED_TRACE(c.name.string());
    EXPECT_EQ(listed[index].told, c.told);
    const auto opened = platform::win32::identity_in(held.get(), c.name, false);
    EXPECT_EQ(opened.has_value(), c.there);
    if (c.told) {
      EXPECT_EQ(listed[index].identity, opened);
    }
  }

  // A few names of a large folder are not worth reading it whole for: the
  // listing stops, and leaves to opens the names that it has not reached.
  const std::vector<ListedIdentity> few =
      platform::win32::listed_identities(held.get(), {"missing.txt", "other missing.txt"});
  EXPECT_FALSE(few.at(0).told || few.at(1).told);
}

} // namespace
