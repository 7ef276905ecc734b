#pragma once

// The message of a record: its text and the types of what fills it, checked
// against each other when the message is declared. The records themselves
// are in run_records.h, and the log that writes them in run_log.h.

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

/// A "%s" argument that keeps its line breaks in the record (the version
/// text), where any other text shows them as escapes.
struct TextWithLineBreaks {
  constexpr TextWithLineBreaks() = default;
  constexpr TextWithLineBreaks(std::string_view text) : text(text) {} // NOLINT: implicit on purpose
  TextWithLineBreaks(const std::string &text) : text(text) {}         // NOLINT: implicit on purpose
  constexpr TextWithLineBreaks(const char *text) : text(text) {}      // NOLINT: implicit on purpose
  std::string_view text;
};

/// A log message: its printf-style text, and the types of what fills its
/// placeholders ("%s" takes text, "%d" an integer). A message whose
/// placeholders do not match `Args` does not compile when it is declared
/// `constexpr`.
template <typename... Args> class Message {
public:
  constexpr Message(const char *text) : text_(text) { // NOLINT: implicit on purpose
    if (!placeholders_match(text))
      throw std::logic_error("the placeholders do not match the arguments");
  }
  constexpr const char *text() const { return text_; }

private:
  static constexpr char placeholder_for(std::string_view) { return 's'; }
  static constexpr char placeholder_for(TextWithLineBreaks) { return 's'; }
  static constexpr char placeholder_for(int) { return 'd'; }
  static constexpr char placeholder_for(std::size_t) { return 'd'; }

  static constexpr bool placeholders_match(const char *text) {
    const char expected[] = {placeholder_for(Args{})..., '\0'};
    size_t next = 0;
    for (const char *at = text; *at; ++at) {
      if (*at != '%')
        continue;
      ++at;
      if (*at == '%')
        continue;
      if (next == sizeof...(Args) || *at != expected[next])
        return false;
      ++next;
    }
    return next == sizeof...(Args);
  }

  const char *text_;
};

/// Fills the placeholders of `text` in order: "%s" and "%d" by the texts
/// given, "%%" by a single "%".
std::string fill_placeholders(const char *text, std::initializer_list<std::string> arguments);

namespace message_detail {
inline std::string text_of(std::string_view text) { return std::string(text); }
inline std::string text_of(std::size_t number) { return std::to_string(number); }
} // namespace message_detail

/// The text of `message` with its placeholders filled by `arguments` as they
/// are, numbers in decimal: the detail lines that a record carries.
template <typename... Args, typename... Given>
std::string filled(const Message<Args...> &message, const Given &...arguments) {
  static_assert(sizeof...(Args) == sizeof...(Given), "one argument for each placeholder");
  return fill_placeholders(message.text(), {message_detail::text_of(arguments)...});
}
