/*
 * Both checks use lstat, which reads the link itself, so a link without a target exists.
 */
#include "support/path_checks.h"

#include <sys/stat.h>

namespace test {

bool exists(const platform::Path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_link(const platform::Path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace test
