/*
 * Both checks read the attributes of the entry itself, not of a link's target, so a dangling link
 * still exists.
 */
#include "support/path_checks.h"

#include <windows.h>

namespace test {

bool exists(const platform::Path &path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_link(const platform::Path &path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

} // namespace test
