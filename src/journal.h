#pragma once

#include "platform/files.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One entry's move as the journal records it. A large update holds one for
/// each entry, so it keeps only what cannot be had again from the entry.
struct JournalMove {
  std::string entry;     ///< as listed
  std::string identity;  ///< of its new file, with its kind ("i:" or "c:"); empty when unknown
  int new_folders = 0;   ///< how many folders above it the move creates
  bool movable = false;  ///< valid, and its source was there
  bool replaces = false; ///< something was at its destination

  bool operator==(const JournalMove &other) const;
};

/// What the journal says of its update.
enum class JournalState { open, committed };

/// Everything that the journal file holds: enough for a later run to finish
/// or undo the update from what is on disk alone.
struct Journal {
  /// The format versions read; only the current one is written.
  static constexpr int kOldestSupportedVersion = 1;
  static constexpr int kCurrentVersion = 5;
  /// The first version that spreads the kept originals over subfolders, a
  /// thousand to each.
  static constexpr int kFirstSubfoldersVersion = 4;
  /// The first version that has two hundred to each subfolder.
  static constexpr int kFirstSmallSubfoldersVersion = 5;

  int format = kCurrentVersion; ///< the version that the text was read in
  JournalState state = JournalState::open;
  std::string version; ///< the version that the update brings
  platform::TextEncoding encoding = platform::TextEncoding::native; ///< of the entries
  platform::Path backup;       ///< where the kept originals go, relative to the installation
  platform::Path done_package; ///< where a finished package goes, likewise
  std::vector<JournalMove> moves;

  bool operator==(const Journal &other) const;
};

/// Where the update that `journal` records keeps the original that its entry
/// `index` replaces, relative to the installation. From version 5 on, each
/// two hundred entries have a subfolder of the backup folder, named after
/// their index divided by 200 ("<backup>/61/12345"); version 4 had one for
/// each thousand ("<backup>/12/12345"). A volume that keeps a folder as a
/// list (FAT, exFAT), or a system that looks a new name up in it letter case
/// aside (Wine), takes longer for each name already there, so each move into
/// a small folder is quick; each subfolder costs calls of its own to make,
/// walk and remove, so they are not made smaller still. Older versions keep
/// them all in the backup folder itself ("<backup>/12345").
platform::Path kept_original_path(const Journal &journal, std::size_t index);

/// The journal's text, in the current format whatever `journal.format` says.
/// Only a journal made in the current format is written by a run: one read in
/// an older format keeps its originals where that format puts them.
std::string journal_text(const Journal &journal);

/// The journal that `text` holds, in any format from the oldest supported
/// on; the working folders are named `usual_backup` and `usual_done` unless
/// the text names them otherwise (the usual name with a number appended).
/// Nothing when the text is not a whole journal that this updater reads.
std::optional<Journal> parse_journal(std::string_view text, const platform::Path &usual_backup,
                                     const platform::Path &usual_done);
