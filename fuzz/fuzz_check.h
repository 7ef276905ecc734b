#pragma once

// What the fuzzers share: a broken invariant stops the run, showing the input
// that broke it with every byte that is not plain text escaped.

#include <cstdio>
#include <cstdlib>
#include <string_view>

inline void check(bool condition, const char *what, std::string_view input) {
  if (condition)
    return;
  std::fprintf(stderr, "invariant broken: %s\ninput (%zu bytes): ", what, input.size());
  for (unsigned char c : input)
    std::fprintf(stderr, c >= 0x20 && c < 0x7f ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\n");
  std::abort();
}
