/*
 * Builds a record's text in one pass, without checking the letter after "%".
 */
#include "message.h"

std::string fill_placeholders(const char *text, std::initializer_list<std::string> arguments) {
  std::string filled;
  auto next = arguments.begin();
  for (const char *at = text; *at; ++at) {
    // A final "%" is copied as it stands: skipping it would carry the loop past the terminator.
    if (*at != '%' || at[1] == '\0') {
      filled += *at;
      continue;
    }
    ++at;
    if (*at == '%')
      filled += '%';
    else if (next != arguments.end())
      filled += *next++;
  }
  return filled;
}
