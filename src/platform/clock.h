#pragma once

#include <string>

namespace platform {

/// The local time now, as "YYYY-MM-DD HH:MM:SS,mmm".
std::string local_timestamp();

} // namespace platform
