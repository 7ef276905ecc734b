#pragma once

#include "journal.h"
#include "package.h"
#include "platform/files.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plan of an update: what each entry's move will do, found by reading
// the installation and the package before anything moves. The transaction
// records it in its journal, then applies it.

/// The kinds of a new file's identity in the journal, the start of its text:
/// its number, on a volume that keeps numbers, or a fingerprint of its bytes.
constexpr std::string_view NUMBER_IDENTITY = "i:";
constexpr std::string_view CONTENTS_IDENTITY = "c:";

/// The order in which an update makes the moves of `count` entries, each
/// given by `entry_of` (text in `encoding`): grouped by the folder that holds
/// each, the folders in the order of their keys as `platform::name_key` makes
/// them on a volume that folds letter case or not (`folds_case`), and the
/// entries of each folder in the order listed. Gives, for each place, the
/// index of the entry made there.
std::vector<std::size_t> grouped_order(std::size_t count,
                                       const std::function<std::string_view(std::size_t)> &entry_of,
                                       platform::TextEncoding encoding, bool folds_case);

/// The moves that an update will make, in the order that `grouped_order`
/// gives: the entries listed up to the first that cannot be moved, where the
/// update fails, that one last.
struct UpdatePlan {
  /// The moves, their entries in the list's own text.
  JournalMoves moves;
  /// Why the last move may not be moved, when the list refuses it (an entry
  /// out of the rules, one listed twice or inside another, one whose way
  /// passes through a link); nothing when it is simply missing from the
  /// package, or every move can be made.
  std::optional<std::string> refusal;
  /// The place of the move whose installed file is the running updater's
  /// own image.
  std::optional<std::size_t> running_image;
};

/// Plans the moves of `entries` (taken over, their text kept as the moves';
/// text in `encoding`) from the
/// package at `package` into the installation, both reached through
/// `folder` with paths relative to it. `running_image` is the identity of
/// the updater's own executable. Reads the installation and the package;
/// changes nothing.
UpdatePlan plan_update(const platform::BaseFolder &folder, const platform::Path &package,
                       ListEntries entries, platform::TextEncoding encoding,
                       const std::optional<std::string> &running_image);
