#pragma once

#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

/// One entry's move as the journal records it. A large update holds one for
/// each entry, so it keeps only what cannot be had again from the entry, and
/// its texts lie in the one text of the `JournalMoves` that holds it.
struct JournalMove {
  std::uint32_t entry_at = 0;      ///< where its entry, as listed, starts in the text
  std::uint32_t entry_size = 0;    ///< and its size
  std::uint32_t identity_at = 0;   ///< where the identity of its new file starts in the text,
  std::uint32_t identity_size = 0; ///< with its kind ("i:" or "c:"); empty when unknown
  int new_folders = 0;             ///< how many folders above it the move creates
  bool movable = false;            ///< valid, and its source was there
  bool replaces = false;           ///< something was at its destination
  /// Its package file is the installed file itself (a second name of it, a
  /// hard link): it is in place already, and nothing of it ever moves.
  bool in_place = false;
};

/// The moves of an update, in order, with one text that holds the entries
/// and identities of them all: each entry's text is kept once (for a planned
/// update, in the list's own text), and a move is a few numbers beyond it.
class JournalMoves {
public:
  std::size_t size() const { return moves_.size(); }
  bool empty() const { return moves_.empty(); }
  JournalMove &operator[](std::size_t index) { return moves_[index]; }
  const JournalMove &operator[](std::size_t index) const { return moves_[index]; }
  JournalMove &back() { return moves_.back(); }
  const JournalMove &back() const { return moves_.back(); }
  std::vector<JournalMove>::iterator begin() { return moves_.begin(); }
  std::vector<JournalMove>::iterator end() { return moves_.end(); }
  std::vector<JournalMove>::const_iterator begin() const { return moves_.begin(); }
  std::vector<JournalMove>::const_iterator end() const { return moves_.end(); }

  /// The moves themselves, to be put in order or cut short; their texts stay.
  std::vector<JournalMove> &list() { return moves_; }

  /// The entry of `move`, one of these moves, as listed.
  std::string_view entry(const JournalMove &move) const {
    return std::string_view(text_).substr(move.entry_at, move.entry_size);
  }
  /// The identity of the new file of `move`, with its kind; empty when unknown.
  std::string_view identity(const JournalMove &move) const {
    return std::string_view(text_).substr(move.identity_at, move.identity_size);
  }

  /// Adds a move of `entry`, whose new file is known by `identity` (each
  /// copied into the text).
  JournalMove &add(std::string_view entry, std::string_view identity = {});

  /// Drops every move and takes `text` as the start of the text, for
  /// `add_listed` to name entries in it.
  void take_text(std::string text);

  /// Adds a move whose entry is the `size` bytes at `at` in the text.
  JournalMove &add_listed(std::size_t at, std::size_t size);

  /// Gives `move` the identity `kind` followed by `rest`, copied into the
  /// text.
  void set_identity(JournalMove &move, std::string_view kind, std::string_view rest = {});

  /// Makes room for `moves` moves and `text` more bytes of text.
  void reserve(std::size_t moves, std::size_t text);

  /// Gives back the room that the moves and the text do not use.
  void shrink_to_fit();

  void clear();

  /// The same moves, with the same texts (wherever those lie).
  bool operator==(const JournalMoves &other) const;

private:
  /// Appends `first` and `second` to the text; where they start in it.
  std::uint32_t append(std::string_view first, std::string_view second = {});

  std::vector<JournalMove> moves_;
  std::string text_;
};

/// How far the update that the journal records has come, in order: each
/// stage is written once the step before it is on disk.
enum class JournalState {
  open,      ///< the moves may be under way: the update is undone
  committed, ///< every file is in place: the update is never undone
  reporting, ///< ...and its success record is being written: the log tells
             ///< whether it was (see `Journal::log_end`)
  reported,  ///< ...and its success record was written, never to be again
  finished,  ///< ...and its run came to its end: what the journal names is a
             ///< leftover (a kept original that was the running updater, a
             ///< package that could not be removed), removed without a record
};

/// Everything that the journal file holds: enough for a later run to finish
/// or undo the update from what is on disk alone.
struct Journal {
  /// The format versions read; only the current one is written.
  static constexpr int kOldestSupportedVersion = 1;
  static constexpr int kCurrentVersion = 7;
  /// The first version that spreads the kept originals over subfolders, a
  /// thousand to each.
  static constexpr int kFirstSubfoldersVersion = 4;
  /// The first version that has two hundred to each subfolder.
  static constexpr int kFirstSmallSubfoldersVersion = 5;
  /// The first version that ends with a line that proves the text whole,
  /// and that has the stages past "committed" and the moves in place.
  static constexpr int kFirstSealedVersion = 6;
  /// The first version that has the stage "reporting", with where the log
  /// ended before its record.
  static constexpr int kFirstReportingVersion = 7;

  int format = kCurrentVersion; ///< the version that the text was read in
  JournalState state = JournalState::open;
  std::string version; ///< the version that the update brings
  platform::TextEncoding encoding = platform::TextEncoding::native; ///< of the entries
  platform::Path backup;       ///< where the kept originals go, relative to the installation
  platform::Path done_package; ///< where a finished package goes, likewise
  /// The finished package stays under the package folder's own name: its
  /// move to `done_package` failed.
  bool package_in_place = false;
  /// With the stage "reporting": how many bytes the log file held before
  /// the success record was written to it; nothing when the run wrote no
  /// log file.
  std::optional<std::uint64_t> log_end;
  JournalMoves moves;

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

/// How many entries' kept originals each subfolder of the backup folder
/// holds in the format of `journal`; 0 where they are kept in the backup
/// folder itself.
std::size_t kept_originals_per_subfolder(const Journal &journal);

/// The journal's text, in the current format whatever `journal.format` says.
/// A run writes again a journal read in an older format only to mark a later
/// stage of a committed update, which is never undone: its originals, kept
/// where that format puts them, only go with their whole folder.
std::string journal_text(const Journal &journal);

/// How many bytes a journal's text leaves for the lines of a later stage
/// beyond its own, so that `rewrite_journal_text` writes them in place.
constexpr std::size_t JOURNAL_TEXT_ROOM = 320;

/// Makes `text`, which `journal_text` made of a journal with the same moves,
/// the text of `journal`: the lines before the moves and the end line are
/// written again, in place, and the moves' lines, the bulk of a large
/// update's text, stay as they are.
void rewrite_journal_text(std::string &text, const Journal &journal);

/// The lines of a journal's text before its moves, and its end line: what
/// `restore_journal_ends` puts back.
struct JournalEnds {
  std::string header, end_line;
};
JournalEnds journal_ends(std::string_view text);

/// Puts `ends`, taken from the text of a journal with the same moves, back
/// into `text`. Allocates nothing where `text` has room for them, as it has
/// when it was that text, rewritten since.
void restore_journal_ends(std::string &text, const JournalEnds &ends);

/// The line that ends a journal whose text before it is `text`: the count
/// of its lines and a checksum of its bytes, which the reader checks.
std::string journal_end_line(std::string_view text);

/// The journal that `text` holds, in any format from the oldest supported
/// on; the working folders are named `usual_backup` and `usual_done` unless
/// the text names them otherwise (the usual name with a number appended).
/// Nothing when the text is not a whole journal that this updater reads: of
/// the current format, one whose end line does not prove it whole (cut
/// short, or a bit of it changed) is not.
std::optional<Journal> parse_journal(std::string_view text, const platform::Path &usual_backup,
                                     const platform::Path &usual_done);
