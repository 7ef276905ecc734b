#include "update_plan.h"

#include "package.h"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <unordered_set>

using platform::Path;
using platform::TextEncoding;

std::optional<std::string> identity_for_journal(const platform::BaseFolder &folder,
                                                const Path &relative, bool numbers_kept) {
  auto identity = numbers_kept ? folder.identity_of(relative) : folder.fingerprint_of(relative);
  if (!identity)
    return std::nullopt;
  return std::string(numbers_kept ? NUMBER_IDENTITY : CONTENTS_IDENTITY) + *identity;
}

namespace {

/// The text of each folder that holds `relative`, outermost first.
std::vector<Path::string_type> enclosing_folders(const Path &relative) {
  std::vector<Path::string_type> folders;
  const Path::string_type &text = relative.native();
  for (size_t at = text.find(Path::preferred_separator); at != Path::string_type::npos;
       at = text.find(Path::preferred_separator, at + 1))
    folders.push_back(text.substr(0, at));
  return folders;
}

/// What planning remembers from one entry to the next.
class PlanScratch {
public:
  /// `key_of` gives the key of the entry planned `index`-th, as
  /// `platform::name_key` makes it of its path on a volume that folds letter
  /// case or not (`folds_case`).
  PlanScratch(const platform::BaseFolder &folder, const Path &package, bool folds_case,
              std::function<Path::string_type(std::size_t index)> key_of)
      : folder_(folder), package_(package), folds_case_(folds_case), key_of_(std::move(key_of)) {}

  /// Why the `index`-th entry overlaps an earlier one (listed twice, or one
  /// inside the other), or nothing; remembers it for the entries after it.
  std::optional<std::string> overlap_reason(const Path &relative, std::size_t index) {
    const Path::string_type key = platform::name_key(relative, folds_case_);
    if (is_entry(key))
      return "is listed twice";
    if (folder_keys_.count(key))
      return "is a folder that holds an earlier entry";
    const std::vector<Path::string_type> folders = enclosing_folders(Path(key));
    for (const Path::string_type &folder : folders)
      if (is_entry(folder))
        return "lies inside the earlier entry \"" + platform::native_from_path(Path(folder)) + "\"";
    entry_hashes_.emplace(std::hash<Path::string_type>{}(key), index);
    folder_keys_.insert(folders.begin(), folders.end());
    return std::nullopt;
  }

  /// Why an entry's folders pass through a link, or nothing.
  std::optional<std::string> link_reason(const Path &relative) {
    const Path::string_type &text = relative.native();
    for (size_t at = text.find(Path::preferred_separator); at != Path::string_type::npos;
         at = text.find(Path::preferred_separator, at + 1)) {
      Path::string_type folder = text.substr(0, at);
      if (linkless_folders_.count(folder))
        continue;
      // A link on the way would take the move, or the kept original, to
      // wherever it points.
      if (folder_.kind_of(folder) == platform::EntryKind::link ||
          folder_.kind_of(package_ / folder) == platform::EntryKind::link)
        return "passes through the link \"" + platform::native_from_path(Path(folder)) + "\"";
      linkless_folders_.insert(std::move(folder));
    }
    return std::nullopt;
  }

  /// Whether something is at `relative` in the installation. The first
  /// entry of a folder is looked up on its own; from the second on, the
  /// folder's names are read once, where it is not too large for that.
  bool present(const Path &relative) {
    const Path folder = relative.parent_path();
    auto listed = listings_.find(folder.native());
    if (listed == listings_.end()) {
      listings_.emplace(folder.native(), std::nullopt);
      return folder_.exists(relative);
    }
    if (!listed->second && !unlisted_.count(folder.native())) {
      if (auto names = folder_.names_in(folder, MAX_LISTED_NAMES)) {
        listed->second.emplace();
        for (const Path::string_type &name : *names)
          listed->second->insert(platform::name_key(Path(name), folds_case_));
      } else {
        unlisted_.insert(folder.native());
      }
    }
    if (!listed->second || (folds_case_ && !plain_ascii(relative.filename())))
      return folder_.exists(relative);
    return listed->second->count(platform::name_key(relative.filename(), folds_case_)) > 0;
  }

  /// How many of the folders above `relative` are missing and not yet
  /// planned by an earlier entry; they are planned now.
  int new_folders(const Path &relative) {
    int levels = 0, missing = 0;
    for (Path folder = relative.parent_path(); !folder.empty(); folder = folder.parent_path()) {
      ++levels;
      if (planned_folders_.count(folder.native()) || present_folders_.count(folder.native()))
        break;
      if (folder_.exists(folder)) {
        present_folders_.insert(folder.native());
        break;
      }
      planned_folders_.insert(folder.native());
      missing = levels;
    }
    return missing;
  }

private:
  /// Whether `name` is written in ASCII alone, whose letters' case the
  /// folded key knows; the volume itself is asked about any other.
  static bool plain_ascii(const Path &name) {
    const Path::string_type &text = name.native();
    return std::all_of(text.begin(), text.end(),
                       [](auto c) { return static_cast<unsigned>(c) < 0x80; });
  }

  const platform::BaseFolder &folder_;
  const Path &package_;
  bool folds_case_;
  /// Whether an earlier entry has the key `key`.
  bool is_entry(const Path::string_type &key) const {
    const auto [first, last] = entry_hashes_.equal_range(std::hash<Path::string_type>{}(key));
    return std::any_of(first, last,
                       [&](const auto &earlier) { return key_of_(earlier.second) == key; });
  }

  /// The entries planned so far, by the hash of their key: a large update
  /// holds many, and their keys are had again from the plan on the rare hit.
  std::unordered_multimap<std::size_t, std::size_t> entry_hashes_;
  std::function<Path::string_type(std::size_t)> key_of_;
  std::unordered_set<Path::string_type> folder_keys_, linkless_folders_;
  // As text: a path holds each of its steps, and a deep entry plans as many
  // folders as it has steps. Entries are normalized, so equal text is an
  // equal path.
  std::unordered_set<Path::string_type> planned_folders_;
  /// Folders found in place, so that the entries after the first in each
  /// are not looked up again.
  std::unordered_set<Path::string_type> present_folders_;
  /// The names of each folder that holds entries, once read (nothing for a
  /// folder that has had one entry so far), and the folders that cannot be read.
  std::unordered_map<Path::string_type, std::optional<std::unordered_set<Path::string_type>>>
      listings_;
  std::unordered_set<Path::string_type> unlisted_;
  /// Larger folders are not read whole for the sake of a few entries.
  static constexpr std::size_t MAX_LISTED_NAMES = 100000;
};

} // namespace

// Each entry's checks in the order that they refuse it, the first refusal
// ending the plan: clearer read down in one place than split.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
UpdatePlan plan_update(const platform::BaseFolder &folder, const Path &package,
                       std::vector<std::string> entries, TextEncoding encoding,
                       const std::optional<std::string> &running_image) {
  UpdatePlan plan;
  std::vector<JournalMove> &moves = plan.moves;
  moves.reserve(entries.size());
  // The package lies in the installation, on the same volume.
  const bool numbers_kept = folder.keeps_file_numbers();
  const bool folds_case = folder.folds_case();
  PlanScratch scratch(folder, package, folds_case, [&](std::size_t index) {
    return platform::name_key(relative_path_of(moves[index].entry, encoding), folds_case);
  });
  for (std::string &entry : entries) {
    JournalMove move;
    auto named = [&] {
      return "the entry \"" + platform::native_from_text(entry, encoding) + "\" ";
    };
    const Path relative = relative_path_of(entry, encoding);
    if (auto reason = refusal_reason(entry, encoding, folds_case)) {
      plan.refusal = named() + *reason;
    } else if (auto overlap = scratch.overlap_reason(relative, moves.size())) {
      // One entry inside another cannot be undone on its own.
      plan.refusal = named() + *overlap;
    } else if (auto link = scratch.link_reason(relative)) {
      plan.refusal = named() + *link;
    } else {
      const Path source = package / relative;
      // What marks the new file as this update's own once it is installed.
      if (auto identity = identity_for_journal(folder, source, numbers_kept)) {
        move.movable = true;
        move.identity = std::move(*identity);
      } else {
        move.movable = folder.exists(source);
      }
      move.replaces = scratch.present(relative);
      if (move.movable && !move.replaces)
        move.new_folders = scratch.new_folders(relative);
      if (move.movable && move.replaces) {
        const auto installed = folder.identity_of(relative);
        const bool same_file =
            installed && (numbers_kept ? std::string(NUMBER_IDENTITY) + *installed == move.identity
                                       : installed == folder.identity_of(source));
        // A package file that is a second name of the installed file (a
        // hard link) is in place already: moved aside and back, both names
        // would be one file, and the kept original no original at all.
        if (same_file)
          move.in_place = true;
        else if (installed && installed == running_image)
          plan.running_image = moves.size();
      }
    }
    move.entry = std::move(entry);
    const bool fails = !move.movable;
    moves.push_back(std::move(move));
    // The update fails at this entry before anything moves: the entries
    // after it are never tried, so they need no plan.
    if (fails)
      break;
  }
  return plan;
}
