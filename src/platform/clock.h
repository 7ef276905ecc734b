#pragma once

#include <string>
#include <string_view>

namespace platform {

/// A time stamp, "YYYY-MM-DD HH:MM:SS,mmm", held without allocating.
struct Timestamp {
  char text[64] = {};
  std::string_view view() const { return text; }
};

/// The local time now; it allocates nothing, so a record can be stamped
/// when memory has run out.
Timestamp local_time_now() noexcept;

/// The local time now, as "YYYY-MM-DD HH:MM:SS,mmm".
inline std::string local_timestamp() { return std::string(local_time_now().view()); }

} // namespace platform
