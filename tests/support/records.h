#pragma once

// The run log's records as the tests look for them: the updater's own
// messages (run_records.h), filled as a run fills them.

#include "norvo_manager_updater.h"
#include "run_records.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace test {

namespace detail {

inline std::string argument_text(const std::string &text) { return text; }
inline std::string argument_text(const char *text) { return text; }
inline std::string argument_text(int number) { return std::to_string(number); }
inline std::string argument_text(std::size_t number) { return std::to_string(number); }

/// Where the placeholder after the first `filled` ones starts in `text`;
/// npos when it has no more.
inline std::size_t placeholder_after(std::string_view text, std::size_t filled) {
  for (std::size_t at = 0; at + 1 < text.size(); ++at) {
    if (text[at] != '%')
      continue;
    if (text[at + 1] != '%' && filled-- == 0)
      return at;
    ++at;
  }
  return std::string_view::npos;
}

} // namespace detail

/// The record of `message` with its placeholders filled by `arguments` as
/// they are (texts with nothing in them that a record shows as an escape).
template <typename... Args, typename... Given>
std::string record(const Message<Args...> &message, const Given &...arguments) {
  static_assert(sizeof...(Given) == sizeof...(Args), "one argument for each placeholder");
  return fill_placeholders(message.text(), {detail::argument_text(arguments)...});
}

/// How the record of `message` starts: its text up to the first placeholder
/// that `arguments` leave unfilled, those before it filled by them.
template <typename... Args, typename... Given>
std::string record_start(const Message<Args...> &message, const Given &...arguments) {
  static_assert(sizeof...(Given) < sizeof...(Args), "a placeholder left unfilled");
  const std::string_view text = message.text();
  const std::string start(text.substr(0, detail::placeholder_after(text, sizeof...(Given))));
  return fill_placeholders(start.c_str(), {detail::argument_text(arguments)...});
}

/// How the record of `message` ends: its text after its last placeholder.
template <typename... Args> std::string record_end(const Message<Args...> &message) {
  static_assert(sizeof...(Args) > 0, "a message with placeholders");
  const std::string_view text = message.text();
  const std::size_t last = detail::placeholder_after(text, sizeof...(Args) - 1);
  return fill_placeholders(std::string(text.substr(last + 2)).c_str(), {});
}

/// The records that many tests look for.
inline const std::string BANNER = record(records::BANNER, APP_VERSION);
inline const std::string LAUNCHED = record(records::LAUNCHED);
inline const std::string UPDATING_FAILED = record(records::UPDATING_FAILED);
inline const std::string RESTORED = record(records::RESTORED);
inline const std::string REMOVING_FAILED = record(records::CLEANUP_FAILED);

/// The record of a finished update to `version`.
inline std::string updated_to(const std::string &version) {
  return record(records::UPDATED, version);
}

/// The record of the entry `entry` moved into place.
inline std::string moved(const std::string &entry) { return record(records::MOVED, entry); }

inline bool contains(const std::vector<std::string> &lines, const std::string &line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace test
