// Windows only: the system's messages as the log gives them.

#include "platform/win32/win32_support.h"

#include <gtest/gtest.h>

namespace {

using platform::win32::fill_inserts;

TEST(Win32Error, FillsOrRemovesTheInsertsOfASystemMessage) {
  EXPECT_EQ(fill_inserts(L"%1 is not a valid Win32 application.", {L"C:\\m.exe"}),
            L"C:\\m.exe is not a valid Win32 application.");
  // With no text given for %1, the space after it goes too, so the message does not begin with a
  // blank.
  EXPECT_EQ(fill_inserts(L"%1 is not a valid Win32 application."),
            L"is not a valid Win32 application.");
  // Inserts go by number, not position: the single text fills %1 at the end, while %2 and %3
  // vanish with the space before each.
  EXPECT_EQ(fill_inserts(L"Insert %2 (Volume Serial Number: %3) into drive %1.", {L"A:"}),
            L"Insert (Volume Serial Number:) into drive A:.");
  // The !s! format goes with its insert, %n becomes a space, %% a single percent sign, and %0 ends
  // the message, dropping what follows.
  EXPECT_EQ(fill_inserts(L"%1!s! failed:%n%%%0 and no more", {L"x"}), L"x failed: %");
  // A percent sign at the very end starts no insert and stays.
  EXPECT_EQ(fill_inserts(L"50%"), L"50%");
  // Whatever the system's words, none keeps an insert.
  for (DWORD code : std::initializer_list<DWORD>{ERROR_BAD_EXE_FORMAT, ERROR_WRONG_DISK,
                                                 ERROR_INVALID_ORDINAL}) {
    const std::string message =
        platform::win32::system_message(code, {L"C:\\Norvo\\norvo_manager.exe"});
    // The path passed in holds no percent sign, so one found here comes from the system's text.
    EXPECT_EQ(message.find('%'), std::string::npos) << code << ": " << message;
  }
}

TEST(Win32Error, NamesEachCauseByWhatItIs) {
  using platform::ErrorKind;
  using platform::win32::kind_from_code;
  EXPECT_EQ(kind_from_code(ERROR_DIR_NOT_EMPTY), ErrorKind::not_empty);
  EXPECT_EQ(kind_from_code(ERROR_SHARING_VIOLATION), ErrorKind::sharing_violation);
  EXPECT_EQ(kind_from_code(ERROR_DISK_FULL), ErrorKind::no_space);
  EXPECT_EQ(kind_from_code(ERROR_WRITE_PROTECT), ErrorKind::read_only_file_system);
  EXPECT_EQ(kind_from_code(ERROR_DIRECTORY), ErrorKind::not_a_directory);
  EXPECT_EQ(kind_from_code(ERROR_PATH_NOT_FOUND), ErrorKind::not_found);
}

} // namespace
