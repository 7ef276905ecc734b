#pragma once

#include "platform/error.h"
#include "platform/output.h"

#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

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
  static constexpr char placeholder_for(int) { return 'd'; }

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

/// Fills the placeholders of `text` in order: "%s" by the text unchanged,
/// "%d" by the integer in decimal, "%%" by a single "%".
std::string fill_placeholders(const char *text, std::initializer_list<std::string> arguments);

/// Stands a text argument and an integer argument in for a placeholder.
inline std::string placeholder_text(std::string_view text) { return std::string(text); }
inline std::string placeholder_text(int number) { return std::to_string(number); }

/// Turns every line break of `text` that is a bare line feed into
/// `line_ending`, and ends the text with it.
std::string with_line_ending(std::string_view text, std::string_view line_ending);

/// One line of the log: "<time stamp> | <message>".
std::string format_record(std::string_view timestamp, std::string_view message);

/// The run log: every record goes to "updater.log" and then to the console,
/// time-stamped and flushed at once. Levels are not shown in the lines.
class RunLog {
public:
  /// Opens `file` for appending. When it cannot be opened the log goes on
  /// with the console alone.
  platform::Failure open(const platform::Path &file);

  template <typename... Args>
  void info(const Message<Args...> &message, std::common_type_t<Args>... args) {
    write(fill_placeholders(message.text(), {placeholder_text(args)...}));
  }
  template <typename... Args>
  void warning(const Message<Args...> &message, std::common_type_t<Args>... args) {
    write(fill_placeholders(message.text(), {placeholder_text(args)...}));
  }
  template <typename... Args>
  void critical(const Message<Args...> &message, std::common_type_t<Args>... args) {
    write(fill_placeholders(message.text(), {placeholder_text(args)...}));
  }
  /// An error record: the message line, then the failure's kind and the
  /// system's words on the next line.
  template <typename... Args>
  void error(const Message<Args...> &message, const platform::SystemError &failure,
             std::common_type_t<Args>... args) {
    write(fill_placeholders(message.text(), {placeholder_text(args)...}) + "\n    " +
          platform::kind_name(failure.kind) + ": " + failure.message);
  }

private:
  void write(const std::string &message);

  platform::AppendFile file_;
  bool file_failed_ = false;
};
