// libFuzzer target for the journal's text. Any input is read, or refused,
// without a crash or a loop, as is the input with an end line that proves it
// whole (so that the current format's lines are reached, not only its
// checksum); a journal that is read is written again, in the current format,
// as text that reads back as the same journal. And a journal made from the
// input, within what the updater writes, reads back as itself.

#include "journal.h"
#include "package.h"

#include "fuzz_check.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

/// Takes the input apart, a field at a time; past its end every field is empty.
class Fields {
public:
  explicit Fields(std::string_view bytes) : bytes_(bytes) {}

  unsigned char byte() {
    if (bytes_.empty())
      return 0;
    const auto byte = static_cast<unsigned char>(bytes_.front());
    bytes_.remove_prefix(1);
    return byte;
  }

  /// Up to the next 0xFF byte, or the end.
  std::string text() {
    const size_t end = bytes_.find('\xFF');
    std::string text(bytes_.substr(0, end));
    bytes_.remove_prefix(end == std::string_view::npos ? bytes_.size() : end + 1);
    return text;
  }

  bool empty() const { return bytes_.empty(); }

private:
  std::string_view bytes_;
};

/// `text` without the bytes in `left_out`.
std::string without(const std::string &text, std::string_view left_out) {
  std::string kept;
  for (char c : text)
    if (left_out.find(c) == std::string_view::npos)
      kept += c;
  return kept;
}

/// A journal as the updater may write it, made from `input`.
Journal journal_from(std::string_view input) {
  Fields fields(input);
  Journal journal;
  const unsigned char flags = fields.byte();
  const JournalState stages[] = {JournalState::open, JournalState::committed,
                                 JournalState::reported, JournalState::finished};
  journal.state = stages[(flags & 1) | (flags >> 4 & 2)];
  journal.encoding = flags & 2 ? platform::TextEncoding::utf8 : platform::TextEncoding::native;
  journal.package_in_place = flags & 64;
  journal.backup = BACKUP_FOLDER_NAME;
  if (flags & 4)
    journal.backup += "." + std::to_string(fields.byte());
  journal.done_package = DONE_PACKAGE_NAME;
  if (flags & 8)
    journal.done_package += "." + std::to_string(fields.byte());
  journal.version = fields.text();
  while (!fields.empty()) {
    const unsigned char bits = fields.byte();
    // An identity is a word of its kind; an entry, the rest of a line.
    std::string identity = without(fields.text(), " \n");
    if (!identity.empty())
      identity.insert(0, bits & 16 ? "c:" : "i:");
    const std::string entry = without(fields.text(), "\n");
    JournalMove &move = journal.moves.add(entry, identity);
    move.in_place = bits & 32;
    move.movable = (bits & 1) || move.in_place;
    move.replaces = bits & 2;
    // The folders a move makes are some of those its entry names.
    const auto separators =
        std::count_if(entry.begin(), entry.end(), [](char c) { return c == '/' || c == '\\'; });
    move.new_folders = static_cast<int>(std::min<std::ptrdiff_t>((bits >> 2) & 3, separators));
  }
  return journal;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string_view input(reinterpret_cast<const char *>(data), size);

  const std::string sealed = std::string(input) + journal_end_line(input);
  for (const std::string_view text : {input, std::string_view(sealed)}) {
    const auto read = parse_journal(text, BACKUP_FOLDER_NAME, DONE_PACKAGE_NAME);
    if (!read)
      continue;
    check(read->format >= Journal::kOldestSupportedVersion &&
              read->format <= Journal::kCurrentVersion,
          "a journal read is of a supported format", input);
    Journal current = *read;
    current.format = Journal::kCurrentVersion;
    const auto again = parse_journal(journal_text(current), BACKUP_FOLDER_NAME, DONE_PACKAGE_NAME);
    check(again && *again == current, "a journal read is written again as itself", input);
  }

  const Journal made = journal_from(input);
  const std::string text = journal_text(made);
  const auto read = parse_journal(text, BACKUP_FOLDER_NAME, DONE_PACKAGE_NAME);
  check(read && *read == made, "a journal written reads back as itself", input);
  return 0;
}
