#pragma once

#include "platform/files.h"

#include <string>

// What the transaction's forward moves (update_transaction.cpp) and its undo
// (update_undo.cpp) share: how a path is named in a record, and the free
// names tried beside one that is taken.
namespace transaction_names {

/// How many names beside the usual one a leftover may push a working folder
/// to, or a file set aside may be pushed to.
constexpr int FREE_NAME_TRIES = 100;

/// `name`, or for a later try "`name`.1", "`name`.2"...
inline platform::Path numbered(const platform::Path &name, int tried) {
  platform::Path candidate = name;
  if (tried > 0)
    candidate += "." + std::to_string(tried);
  return candidate;
}

/// `path` in double quotes, as a record names it.
inline std::string quoted(const platform::Path &path) {
  return "\"" + platform::native_from_path(path) + "\"";
}

} // namespace transaction_names
