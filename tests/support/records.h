#pragma once

// Records of the run log that several tests look for.

#include <algorithm>
#include <string>
#include <vector>

namespace test {

inline constexpr char LAUNCHED[] = "Norvo manager process was launched";
inline constexpr char UPDATING_FAILED[] = "Norvo manager updating failed";
inline constexpr char RESTORED[] = "Norvo manager installation was restored to its previous files";
inline constexpr char REMOVING_FAILED[] = "Removing the update files failed";

/// The record of a finished update to `version`.
inline std::string updated_to(const std::string &version) {
  return "Norvo manager was updated to " + version + " version";
}

/// The record of the entry `entry` moved into place.
inline std::string moved(const std::string &entry) { return "Moved " + entry + " file"; }

inline bool contains(const std::vector<std::string> &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace test
