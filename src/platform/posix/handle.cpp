#include "platform/handle.h"

#include <unistd.h>

namespace platform {

bool SystemHandleTraits::is_valid(type value) { return value >= 0; }

// A close interrupted by a signal is not retried: on Linux the descriptor is
// gone either way, and a retry could close one opened meanwhile.
void SystemHandleTraits::close(type value) { ::close(static_cast<int>(value)); }

} // namespace platform
