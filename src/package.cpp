#include "package.h"

#include "run_records.h"

#include <stdexcept>

using platform::Path;
using platform::TextEncoding;

const char *const MANAGER_FILE_NAME = "norvo_manager.exe";
const char *const PACKAGE_FOLDER_NAME = "files_to_update";
const char *const LIST_FILE_NAME = "files";
const char *const VERSION_FILE_NAME = "version";
const char *const JOURNAL_FILE_NAME = ".updater_journal";
const char *const LOCK_FILE_NAME = ".updater_lock";
const char *const BACKUP_FOLDER_NAME = ".updater_backup";
const char *const LOG_FILE_NAME = "updater.log";
const char *const OLDER_LOG_FILE_NAME = "updater.log.1";
const char *const REBOOT_MARKER_NAME = ".need_reboot";
const char *const DONE_PACKAGE_NAME = ".updater_done";
const char *const SET_ASIDE_FOLDER_NAME = ".updater_set_aside";

namespace {

/// How many entries `text` holds at most: one more than its line ends.
size_t most_entries(std::string_view text) {
  size_t pieces = 1;
  for (size_t at = 0; at < text.size(); ++at)
    pieces +=
        text[at] == '\n' || (text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n'));
  return pieces;
}

/// Hands `entry` the start and size of each entry of `text`, in order.
template <typename Entry> void for_each_entry(std::string_view text, Entry entry) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos)
      end = text.size();
    if (end > start)
      entry(start, end - start);
    start = end + 1;
  }
}

} // namespace

std::vector<std::string_view> split_list_entries(std::string_view text) {
  std::vector<std::string_view> entries;
  // Sized first: a vector grown by doubling would hold up to twice as many.
  entries.reserve(most_entries(text));
  for_each_entry(text, [&](size_t at, size_t size) { entries.push_back(text.substr(at, size)); });
  return entries;
}

ListEntries::ListEntries(std::string text) : text_(std::move(text)) {
  // A list is read up to a bound far below what the places can tell.
  if (text_.size() > UINT32_MAX)
    throw std::length_error("the list is too long");
  places_.reserve(most_entries(text_));
  for_each_entry(text_, [&](size_t at, size_t size) {
    places_.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(size)});
  });
}

ListEntries::ListEntries(std::initializer_list<std::string_view> entries) {
  for (const std::string_view entry : entries)
    add(entry);
}

ListEntries::ListEntries(const std::vector<std::string> &entries) {
  for (const std::string &entry : entries)
    add(entry);
}

void ListEntries::add(std::string_view entry) {
  if (text_.size() + entry.size() > UINT32_MAX)
    throw std::length_error("the list is too long");
  places_.push_back(
      {static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(entry.size())});
  text_ += entry;
}

Path relative_path_of(std::string_view entry, TextEncoding encoding) {
  const Path path = platform::path_from_text(entry, encoding);
  // Built step by step, each join checked: the library's own normal form
  // may lose a step where memory runs out, and name another file.
  Path relative;
  for (const Path &step : path) {
    if (step.empty() || step == ".")
      continue; // a doubled or trailing separator
    if (step == "..")
      return path.lexically_normal(); // refused, never moved
    platform::append_step(relative, step);
  }
  return relative;
}

std::optional<std::string> refusal_reason(std::string_view entry, TextEncoding encoding,
                                          bool folds_case) {
  if (entry.find('\0') != std::string_view::npos)
    return records::HOLDS_NUL.text();
  Path path = platform::path_from_text(entry, encoding);
  if (path.empty() && !entry.empty())
    return records::NOT_TEXT.text();
  if (path.has_root_name() || path.has_root_directory())
    return records::NOT_RELATIVE.text();
  for (const Path &step : path)
    if (step == "..")
      return records::CLIMBS_OUT.text();
  Path relative = relative_path_of(entry, encoding);
  if (relative.empty() || relative == ".")
    return records::NAMES_NO_FILE.text();
  for (const Path &step : relative)
    if (auto reason = platform::name_refusal(step))
      return *reason;
  const Path::string_type first = platform::name_key(*relative.begin(), folds_case);
  for (const char *own :
       {JOURNAL_FILE_NAME, LOCK_FILE_NAME, BACKUP_FOLDER_NAME, PACKAGE_FOLDER_NAME, LOG_FILE_NAME,
        OLDER_LOG_FILE_NAME, REBOOT_MARKER_NAME, DONE_PACKAGE_NAME, SET_ASIDE_FOLDER_NAME}) {
    const Path::string_type name = platform::name_key(own, folds_case);
    if (first == name || (own == JOURNAL_FILE_NAME && first.rfind(name, 0) == 0))
      return records::NAMES_WORKING_FILE.text();
    // A working folder may have moved to a free name beside a leftover (or,
    // the set-aside folder, beside what took its name).
    if ((own == BACKUP_FOLDER_NAME || own == DONE_PACKAGE_NAME || own == SET_ASIDE_FOLDER_NAME) &&
        first.size() > name.size() && first.rfind(name, 0) == 0 && first[name.size()] == '.')
      return records::NAMES_WORKING_FILE.text();
  }
  return std::nullopt;
}
