// The rules of file names here: names are bytes, compared as they are (or,
// on a volume that folds letter case, with their ASCII letters folded), and
// any name the list's rules accept is a name the system accepts.

#include "platform/files.h"

namespace platform {

Path::string_type lower_case(const Path &path) {
  std::string text = path.native();
  for (char &c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

Path::string_type name_key(const Path &path, bool folds_case) {
  return folds_case ? lower_case(path) : path.native();
}

std::optional<std::string> name_refusal(const Path &) { return std::nullopt; }

} // namespace platform
