#pragma once

// The update package as it is staged in the installation folder, the format
// of its list file, the rules its entries must keep, and the names of the
// updater's own files beside it.

#include "platform/files.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// The manager's executable, in the installation folder.
extern const char *const MANAGER_FILE_NAME;

/// The package: its folder, and the list and version files in it.
extern const char *const PACKAGE_FOLDER_NAME;
extern const char *const LIST_FILE_NAME;
extern const char *const VERSION_FILE_NAME;

/// The reboot marker, removed after an update.
extern const char *const REBOOT_MARKER_NAME;

/// The updater's own working files in the installation folder, which no
/// entry may name.
extern const char *const JOURNAL_FILE_NAME;
extern const char *const LOCK_FILE_NAME;
extern const char *const BACKUP_FOLDER_NAME;
extern const char *const LOG_FILE_NAME;
extern const char *const OLDER_LOG_FILE_NAME;
extern const char *const DONE_PACKAGE_NAME;
/// Where a roll-back keeps files that it found in an original's place and
/// cannot tell to be the update's own; nothing ever removes it.
extern const char *const SET_ASIDE_FOLDER_NAME;

/// Splits the list file's text into its entries: a line feed, a carriage
/// return with a line feed, or a lone carriage return ends one; empty pieces
/// are dropped and nothing is trimmed.
std::vector<std::string> split_list_entries(std::string_view text);

/// The entry, text in `encoding`, as a path with "." steps and doubled
/// separators folded away.
platform::Path relative_path_of(std::string_view entry, platform::TextEncoding encoding);

/// Why `entry`, text in `encoding`, may not be moved (an absolute path, a
/// drive or root, a ".." step, nothing to name, one of the updater's own
/// names, compared as a volume that folds letter case compares them where
/// `folds_case`), or nothing when it is a plain relative path.
std::optional<std::string>
refusal_reason(std::string_view entry,
               platform::TextEncoding encoding = platform::TextEncoding::native,
               bool folds_case = false);
