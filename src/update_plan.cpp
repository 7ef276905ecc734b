#include "update_plan.h"

#include "package.h"
#include "run_records.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

using platform::Path;
using platform::TextEncoding;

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

/// What checking the list in its order remembers from one entry to the next.
class ListChecks {
public:
  /// `key_of` gives the key of the entry checked `index`-th, as
  /// `platform::name_key` makes it of its path on a volume that folds letter
  /// case or not (`folds_case`).
  ListChecks(const platform::BaseFolder &folder, const Path &package, bool folds_case,
             std::function<Path::string_type(std::size_t index)> key_of)
      : folder_(folder), package_(package), folds_case_(folds_case), key_of_(std::move(key_of)) {}

  /// Why the `index`-th entry overlaps an earlier one (listed twice, or one
  /// inside the other), or nothing; remembers it for the entries after it.
  std::optional<std::string> overlap_reason(const Path &relative, std::size_t index) {
    const Path::string_type key = platform::name_key(relative, folds_case_);
    if (is_entry(key))
      return records::LISTED_TWICE.text();
    if (folder_keys_.count(key))
      return records::HOLDS_EARLIER.text();
    const std::vector<Path::string_type> folders = enclosing_folders(Path(key));
    for (const Path::string_type &folder : folders)
      if (is_entry(folder))
        return filled(records::INSIDE_EARLIER, platform::native_from_path(Path(folder)));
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
        return filled(records::THROUGH_LINK, platform::native_from_path(Path(folder)));
      linkless_folders_.insert(std::move(folder));
    }
    return std::nullopt;
  }

  /// Whether the package lacks the folder that would hold an entry's file:
  /// the update must fail at that entry. Each folder is looked up once.
  bool package_folder_missing(const Path &relative) {
    Path folder = relative.parent_path();
    if (folder.empty())
      return false;
    if (packaged_folders_.count(folder.native()))
      return false;
    if (missing_folders_.count(folder.native()))
      return true;
    // Only a folder that is surely not there: whatever else stands there is
    // left to the entry's own look.
    if (folder_.kind_of(package_ / folder) != platform::EntryKind::missing) {
      packaged_folders_.insert(std::move(folder).native());
      return false;
    }
    missing_folders_.insert(std::move(folder).native());
    return true;
  }

private:
  /// Whether an earlier entry has the key `key`.
  bool is_entry(const Path::string_type &key) const {
    const auto [first, last] = entry_hashes_.equal_range(std::hash<Path::string_type>{}(key));
    return std::any_of(first, last,
                       [&](const auto &earlier) { return key_of_(earlier.second) == key; });
  }

  const platform::BaseFolder &folder_;
  const Path &package_;
  bool folds_case_;
  /// The entries checked so far, by the hash of their key: a large update
  /// holds many, and their keys are had again from the plan on the rare hit.
  std::unordered_multimap<std::size_t, std::size_t> entry_hashes_;
  std::function<Path::string_type(std::size_t)> key_of_;
  std::unordered_set<Path::string_type> folder_keys_, linkless_folders_;
  /// The package's folders that entries are in, found there or missing.
  std::unordered_set<Path::string_type> packaged_folders_, missing_folders_;
};

/// What reading the installation for the plan remembers from one entry to
/// the next.
class InstalledState {
public:
  InstalledState(const platform::BaseFolder &folder, bool folds_case)
      : folder_(folder), folds_case_(folds_case) {}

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
  bool folds_case_;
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

std::vector<std::size_t> grouped_order(std::size_t count,
                                       const std::function<std::string_view(std::size_t)> &entry_of,
                                       TextEncoding encoding, bool folds_case) {
  // Each folder is numbered as first seen, the numbers ranked by the
  // folders' keys, and the entries counted into their folders' places: a
  // few numbers for each entry, and a key for each folder.
  std::unordered_map<Path::string_type, std::size_t> numbers;
  std::vector<std::size_t> folder_of(count);
  for (std::size_t index = 0; index < count; ++index) {
    Path::string_type key =
        platform::name_key(relative_path_of(entry_of(index), encoding).parent_path(), folds_case);
    const std::size_t next = numbers.size();
    folder_of[index] = numbers.emplace(std::move(key), next).first->second;
  }
  std::vector<const Path::string_type *> keys(numbers.size());
  for (const auto &[key, number] : numbers)
    keys[number] = &key;
  std::vector<std::size_t> by_key(numbers.size());
  std::iota(by_key.begin(), by_key.end(), std::size_t{0});
  std::sort(by_key.begin(), by_key.end(),
            [&](std::size_t a, std::size_t b) { return *keys[a] < *keys[b]; });
  // Where each folder's entries start, by its number.
  std::vector<std::size_t> start(numbers.size());
  std::vector<std::size_t> in_folder(numbers.size());
  for (const std::size_t number : folder_of)
    ++in_folder[number];
  std::size_t place = 0;
  for (const std::size_t number : by_key) {
    start[number] = place;
    place += in_folder[number];
  }
  std::vector<std::size_t> order(count);
  for (std::size_t index = 0; index < count; ++index)
    order[start[folder_of[index]]++] = index;
  return order;
}

namespace {

/// Puts `items[order[place]]` at each `place` below `order.size()`, moving
/// each item once.
void put_in_order(std::vector<JournalMove> &items, const std::vector<std::size_t> &order) {
  std::vector<bool> placed(order.size());
  for (std::size_t first = 0; first < order.size(); ++first) {
    if (placed[first])
      continue;
    const JournalMove held = items[first];
    for (std::size_t at = first;;) {
      placed[at] = true;
      const std::size_t from = order[at];
      if (from == first) {
        items[at] = held;
        break;
      }
      items[at] = items[from];
      at = from;
    }
  }
}

/// Reads, for each move of a plan in the order that they are made, what it
/// will do: what the installation and the package hold for its entry. The
/// moves of one folder come one after another, and what they need to know
/// of their files is asked of the folder for a run of them at once.
class MoveReader {
public:
  /// Reads moves of `plan` below the place `count`.
  MoveReader(const platform::BaseFolder &folder, const Path &package, TextEncoding encoding,
             const std::optional<std::string> &running_image, const UpdatePlan &plan,
             std::size_t count)
      : folder_(folder), package_(package), encoding_(encoding), running_image_(running_image),
        plan_(plan), count_(count), numbers_kept_(folder.keeps_file_numbers()),
        installed_(folder, folder.folds_case()) {}

  /// Fills in `move`, made `place`-th; marks the plan's running image.
  void read(JournalMove &move, std::size_t place, UpdatePlan &plan) {
    if (place < run_start_ || place >= run_start_ + run_.size())
      read_run(place);
    Entry &entry = run_[place - run_start_];
    // What marks the new file as this update's own once it is installed.
    move.movable = entry.movable;
    if (entry.identity)
      plan.moves.set_identity(move, *entry.identity);
    move.replaces = entry.replaces;
    if (move.movable && !move.replaces)
      move.new_folders = installed_.new_folders(entry.relative);
    if (!move.movable || !move.replaces)
      return;
    const auto &installed = entry.installed;
    const bool same_file =
        installed &&
        (numbers_kept_ ? std::string(NUMBER_IDENTITY) + *installed == plan.moves.identity(move)
                       : installed == folder_.identity_of(package_ / entry.relative));
    // A package file that is a second name of the installed file (a hard
    // link) is in place already: moved aside and back, both names would be
    // one file, and the kept original no original at all.
    if (same_file)
      move.in_place = true;
    else if (installed && installed == running_image_)
      plan.running_image = place;
  }

private:
  /// What is read of one move's entry before the move itself is filled in.
  struct Entry {
    Path relative;
    std::optional<std::string> identity;  ///< of the new file, as the journal has it
    bool movable = false;                 ///< its new file is in the package
    bool replaces = false;                ///< something is at its destination
    std::optional<std::string> installed; ///< the identity of what it replaces
  };

  /// Reads the moves from `first` on that lie in one folder, at most
  /// MAX_RUN of them: each folder, in the installation and in the package,
  /// is asked once for the identities of their files.
  void read_run(std::size_t first) {
    run_.clear();
    run_start_ = first;
    for (std::size_t place = first; place < count_ && run_.size() < MAX_RUN; ++place) {
      Path relative = relative_path_of(plan_.moves.entry(plan_.moves[place]), encoding_);
      if (!run_.empty() && relative.parent_path() != run_.front().relative.parent_path())
        break;
      run_.emplace_back();
      run_.back().relative = std::move(relative);
    }
    const Path folder = run_.front().relative.parent_path();
    std::vector<Path> names;
    names.reserve(run_.size());
    for (const Entry &entry : run_)
      names.push_back(entry.relative.filename());
    // Without kept numbers, the new file is known by its bytes, read each.
    std::vector<std::optional<std::string>> identities =
        numbers_kept_ ? folder_.identities_in(package_ / folder, names)
                      : std::vector<std::optional<std::string>>(run_.size());
    names.clear();
    for (std::size_t at = 0; at < run_.size(); ++at) {
      Entry &entry = run_[at];
      auto identity = numbers_kept_ ? std::move(identities[at])
                                    : folder_.fingerprint_of(package_ / entry.relative);
      if (identity)
        entry.identity =
            std::string(numbers_kept_ ? NUMBER_IDENTITY : CONTENTS_IDENTITY) + *identity;
      entry.movable = entry.identity || folder_.exists(package_ / entry.relative);
      entry.replaces = installed_.present(entry.relative);
      if (entry.movable && entry.replaces)
        names.push_back(entry.relative.filename());
    }
    // What the moves replace, asked for only where something is.
    identities = folder_.identities_in(folder, names);
    auto installed = identities.begin();
    for (Entry &entry : run_)
      if (entry.movable && entry.replaces)
        entry.installed = std::move(*installed++);
  }

  const platform::BaseFolder &folder_;
  const Path &package_;
  TextEncoding encoding_;
  const std::optional<std::string> &running_image_;
  const UpdatePlan &plan_;
  std::size_t count_;
  bool numbers_kept_;
  InstalledState installed_;
  /// The moves read together, from the place `run_start_` on.
  std::vector<Entry> run_;
  std::size_t run_start_ = 0;
  /// The most moves read together, for the memory that they take.
  static constexpr std::size_t MAX_RUN = 8192;
};

/// Reads the first `count` moves of `plan`, listed at `listed_at`; gives the
/// place of the first listed whose file is missing from the package.
std::optional<std::size_t> read_moves(const platform::BaseFolder &folder, const Path &package,
                                      TextEncoding encoding,
                                      const std::optional<std::string> &running_image,
                                      UpdatePlan &plan, std::size_t count,
                                      const std::vector<std::size_t> &listed_at) {
  MoveReader reader(folder, package, encoding, running_image, plan, count);
  plan.running_image.reset();
  std::optional<std::size_t> missing;
  for (std::size_t place = 0; place < count; ++place) {
    // An entry listed after one that cannot be moved is never tried: the
    // update fails before it.
    if (missing && listed_at[place] > listed_at[*missing])
      continue;
    JournalMove &move = plan.moves[place];
    reader.read(move, place, plan);
    if (!move.movable && (!missing || listed_at[place] < listed_at[*missing]))
      missing = place;
  }
  return missing;
}

/// Cuts `plan` at its move at `failing`, which cannot be made: the moves
/// listed before it stay, unread, and it comes last.
void cut_at(UpdatePlan &plan, std::vector<std::size_t> &listed_at, std::size_t failing) {
  const std::size_t limit = listed_at[failing];
  const JournalMove failed = plan.moves[failing];
  std::size_t kept = 0;
  // The refused entry, if any, is listed after every one read.
  std::vector<JournalMove> &moves = plan.moves.list();
  for (std::size_t place = 0; place < listed_at.size(); ++place) {
    if (place == failing || listed_at[place] > limit)
      continue;
    // Its identity, read, stays in the text, named by no move.
    JournalMove unread;
    unread.entry_at = moves[place].entry_at;
    unread.entry_size = moves[place].entry_size;
    moves[kept] = unread;
    listed_at[kept++] = listed_at[place];
  }
  moves.resize(kept);
  listed_at.resize(kept);
  moves.push_back(failed);
  listed_at.push_back(limit);
  plan.refusal.reset();
}

} // namespace

UpdatePlan plan_update(const platform::BaseFolder &folder, const Path &package, ListEntries entries,
                       TextEncoding encoding, const std::optional<std::string> &running_image) {
  UpdatePlan plan;
  JournalMoves &moves = plan.moves;
  // The list's text is the moves' own: each entry is kept once.
  moves.take_text(entries.take_text());
  moves.reserve(entries.size(), 0);
  // The package lies in the installation, on the same volume.
  const bool folds_case = folder.folds_case();
  // The list is checked in its own order, so that a refusal tells of the
  // entries listed before: the first refused ends the plan, and the update
  // fails there.
  ListChecks checks(folder, package, folds_case, [&](std::size_t index) {
    return platform::name_key(relative_path_of(moves.entry(moves[index]), encoding), folds_case);
  });
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const std::string_view entry =
        moves.entry(moves.add_listed(entries.offset(index), entries.entry_size(index)));
    const Path relative = relative_path_of(entry, encoding);
    auto reason = refusal_reason(entry, encoding, folds_case);
    // One entry inside another cannot be undone on its own.
    if (!reason)
      reason = checks.overlap_reason(relative, index);
    if (!reason)
      reason = checks.link_reason(relative);
    if (reason)
      plan.refusal =
          filled(records::ENTRY_REFUSED, platform::native_from_text(entry, encoding), *reason);
    // An entry whose folder the package lacks is missing from it: the update
    // fails there, and the entries after it are never tried, nor checked.
    if (plan.refusal || (!reason && checks.package_folder_missing(relative)))
      break;
  }
  // The moves are made folder by folder, whatever the order of the list:
  // each folder is then opened once, not once for each entry. The refused
  // entry stays last, where the update fails.
  std::size_t readable = moves.size() - (plan.refusal ? 1 : 0);
  std::vector<std::size_t> listed_at = grouped_order(
      readable, [&](std::size_t index) { return moves.entry(moves[index]); }, encoding, folds_case);
  put_in_order(moves.list(), listed_at);
  // An entry missing from the package ends the plan too: the entries listed
  // after it are never tried, so they need no plan, and those before it are
  // read again without them.
  while (const auto missing =
             read_moves(folder, package, encoding, running_image, plan, readable, listed_at)) {
    cut_at(plan, listed_at, *missing);
    readable = moves.size() - 1;
  }
  // The identities were added to the text as they were read.
  moves.shrink_to_fit();
  return plan;
}
