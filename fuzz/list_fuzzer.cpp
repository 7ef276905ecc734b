// libFuzzer target for the list file's text: how it splits into entries, and
// which entries may be moved. Any input must split into the runs of bytes
// between line breaks, and an accepted entry must name a file strictly below
// the installation, never one of the updater's own working files. And any
// text, shown in a record, holds no byte that a terminal acts on, is shown
// again unchanged, and stays within its bound.

#include "norvo_manager_updater.h"
#include "run_log.h"
#include "update_transaction.h"

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

/// The runs of bytes between line breaks, worked out the plain way.
std::vector<std::string> reference_split(std::string_view text) {
  std::vector<std::string> runs;
  std::string run;
  for (char c : text) {
    if (!is_line_break(c)) {
      run += c;
    } else if (!run.empty()) {
      runs.push_back(run);
      run.clear();
    }
  }
  if (!run.empty())
    runs.push_back(run);
  return runs;
}

void check_entry(const std::string &entry) {
  const std::optional<std::string> reason = refusal_reason(entry);
  check(reason == refusal_reason(entry), "the verdict is the same each time", entry);
  if (reason) {
    check(!reason->empty(), "a refusal says why", entry);
    return;
  }
  check(entry.find('\0') == std::string::npos, "an accepted entry holds no NUL byte", entry);
  const platform::Path path = platform::path_from_native(entry);
  check(!path.has_root_name() && !path.has_root_directory() && path.is_relative(),
        "an accepted entry is relative", entry);
  for (const platform::Path &step : path)
    check(step != "..", "an accepted entry has no \"..\" step", entry);

  const platform::Path base = "/installation/base";
  const std::string joined = (base / path).lexically_normal().native();
  const std::string prefix = base.native() + "/";
  check(joined.compare(0, prefix.size(), prefix) == 0 && joined.size() > prefix.size(),
        "an accepted entry stays strictly below the installation", entry);
  const std::string first =
      joined.substr(prefix.size(), joined.find('/', prefix.size()) - prefix.size());
  check(first != JOURNAL_FILE_NAME && first != BACKUP_FOLDER_NAME,
        "an accepted entry names no working file of the updater", entry);
}

void check_shown(std::string_view text) {
  for (bool keep_line_breaks : {false, true}) {
    for (size_t bound : {size_t{16}, TEXT_BOUND}) {
      const std::string shown = shown_text(text, keep_line_breaks, bound);
      for (size_t i = 0; i < shown.size(); ++i) {
        const auto byte = static_cast<unsigned char>(shown[i]);
        const bool line_break =
            keep_line_breaks &&
            (byte == '\n' || (byte == '\r' && i + 1 < shown.size() && shown[i + 1] == '\n'));
        check((byte >= 0x20 && byte != 0x7f) || line_break, "a shown text holds no control byte",
              text);
      }
      check(shown_text(shown, keep_line_breaks, shown.size()) == shown,
            "a shown text is shown again as it is", text);
      check(shown.size() <= 4 * bound + 64, "a shown text stays within its bound", text);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  const std::vector<std::string_view> views = split_list_entries(text);
  const std::vector<std::string> entries(views.begin(), views.end());
  // The run keeps the text once, with where each entry lies in it.
  const auto listed = ListEntries(std::string(text));
  check(listed.size() == entries.size(), "the list keeps every entry", text);
  for (std::size_t index = 0; index < listed.size() && index < entries.size(); ++index)
    check(listed[index] == entries[index], "the list keeps each entry as split", text);

  std::string joined, without_breaks;
  for (const std::string &entry : entries) {
    check(!entry.empty(), "no entry is empty", text);
    check(entry.find_first_of("\r\n") == std::string::npos, "no entry holds a line break", text);
    joined += entry;
  }
  for (char c : text)
    if (!is_line_break(c))
      without_breaks += c;
  check(joined == without_breaks, "the entries joined are the text without its line breaks", text);
  check(entries == reference_split(text), "the entries are the runs between line breaks", text);

  for (const std::string &entry : entries)
    check_entry(entry);
  // The whole input as one entry too: bytes that a list never hands over.
  check_entry(std::string(text));
  check_shown(text);
  return 0;
}
