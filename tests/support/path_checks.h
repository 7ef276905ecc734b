#pragma once

// Looks at whole paths, for the tests' checks; a link on the way of one is
// followed. The updater itself reaches the installation's files through
// `platform::BaseFolder`, which never follows one.

#include "platform/files.h"

namespace test {

/// Whether anything (file, folder, link) exists at `path`.
bool exists(const platform::Path &path);

/// Whether `path` is a symbolic link, a junction or another reparse point.
bool is_link(const platform::Path &path);

} // namespace test
