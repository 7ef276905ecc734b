#pragma once

// The update package as it is staged in the installation folder, the format
// of its list file, the rules its entries must keep, and the names of the
// updater's own files beside it.

#include "platform/files.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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

/// Splits the list file's text into its entries, each a view into `text`: a
/// line feed, a carriage return with a line feed, or a lone carriage return
/// ends one; empty pieces are dropped and nothing is trimmed.
std::vector<std::string_view> split_list_entries(std::string_view text);

/// The entries of a list, in order: one text that holds them all, kept
/// once, and where each lies in it.
class ListEntries {
public:
  ListEntries() = default;
  /// The entries of the list file's text `text`, taken over, as
  /// `split_list_entries` finds them.
  explicit ListEntries(std::string text);
  /// The entries `entries`, each as given.
  ListEntries(std::initializer_list<std::string_view> entries);
  ListEntries(const std::vector<std::string> &entries); // NOLINT(google-explicit-constructor)

  std::size_t size() const { return places_.size(); }
  bool empty() const { return places_.empty(); }
  /// Entry `index`, while the text is held.
  std::string_view operator[](std::size_t index) const {
    return std::string_view(text_).substr(places_[index].at, places_[index].size);
  }
  /// Where entry `index` starts in the text, and its size; these stay
  /// after `take_text`.
  std::size_t offset(std::size_t index) const { return places_[index].at; }
  std::size_t entry_size(std::size_t index) const { return places_[index].size; }

  /// Gives up the text, to be kept elsewhere with the entries' places in it.
  std::string take_text() { return std::move(text_); }

private:
  void add(std::string_view entry);

  struct Place {
    std::uint32_t at, size;
  };
  std::string text_;
  std::vector<Place> places_;
};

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
