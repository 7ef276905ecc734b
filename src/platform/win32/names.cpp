// The rules of Windows file names: how names compare, and which names a file
// of the installation may not have.

#include "platform/files.h"

#include "platform/win32/win32_support.h"

#include <algorithm>
#include <climits>
#include <iterator>
#include <string>
#include <string_view>

namespace platform {

Path::string_type lower_case(const Path &path) {
  const std::wstring &text = path.native();
  if (text.empty() || text.size() > INT_MAX)
    return text;
  // Plain ASCII, as most names are, needs no call.
  if (std::all_of(text.begin(), text.end(), [](wchar_t c) { return c < 0x80; })) {
    std::wstring lowered = text;
    for (wchar_t &c : lowered)
      if (c >= L'A' && c <= L'Z')
        c = static_cast<wchar_t>(c - L'A' + L'a');
    return lowered;
  }
  const int length = static_cast<int>(text.size());
  // Without LCMAP_LINGUISTIC_CASING the mapping follows the file system's
  // rules, not the user's language (no Turkish dotless i).
  const int size = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), length,
                                 nullptr, 0, nullptr, nullptr, 0);
  if (size <= 0)
    return text;
  std::wstring lowered(static_cast<std::size_t>(size), L'\0');
  const int written = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.data(), length,
                                    lowered.data(), size, nullptr, nullptr, 0);
  if (written <= 0)
    return text;
  lowered.resize(static_cast<std::size_t>(written));
  return lowered;
}

// Every volume is taken to fold letter case here, as Windows opens files.
Path::string_type name_key(const Path &path, bool) {
  // Windows drops the dots and blanks that end a name: "a.txt. " is "a.txt".
  std::wstring key;
  for (const Path &step : path) {
    std::wstring name = lower_case(step);
    while (!name.empty() && name != L"." && name != L".." &&
           (name.back() == L'.' || name.back() == L' '))
      name.pop_back();
    if (!key.empty() && key.back() != L'\\' && key.back() != L'/')
      key += L'\\';
    key += name;
  }
  return key;
}

namespace {

/// Whether `name` has the shape of a short (8.3) name that Windows makes for
/// a long one, e.g. "PROGRA~1" or "AB~12.TXT": a base of one to eight
/// characters that ends in "~" and digits, and an extension of at most three.
bool may_be_short_name(const std::wstring &name) {
  // Leading dots are not kept in a short name, so they are passed over here.
  const size_t start = std::min(name.find_first_not_of(L'.'), name.size());
  const size_t dot = name.find(L'.', start);
  const std::wstring base = name.substr(start, dot - start);
  const std::wstring extension = dot == std::wstring::npos ? L"" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3 ||
      extension.find(L'.') != std::wstring::npos)
    return false;
  const size_t tilde = base.rfind(L'~');
  if (tilde == std::wstring::npos || tilde + 1 == base.size())
    return false;
  return std::all_of(base.begin() + static_cast<std::ptrdiff_t>(tilde) + 1, base.end(),
                     [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

} // namespace

std::optional<std::string> name_refusal(const Path &step) {
  const std::wstring &name = step.native();
  if (name.empty())
    return std::nullopt;
  if (name.find_first_not_of(L". ") == std::wstring::npos)
    return "is made of dots and blanks only, which Windows reads as the folder above";
  for (wchar_t c : name) {
    if (c < 32 || std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos)
      return "holds a character that Windows file names may not hold";
  }
  if (may_be_short_name(name))
    return "may be the short name of another file";
  std::wstring stem = lower_case(Path(name.substr(0, name.find(L'.'))));
  while (!stem.empty() && stem.back() == L' ')
    stem.pop_back();
  static const wchar_t *const devices[] = {L"con",    L"prn",     L"aux",   L"nul",
                                           L"conin$", L"conout$", L"clock$"};
  bool device = std::find(std::begin(devices), std::end(devices), stem) != std::end(devices);
  // COM1 to COM9 and LPT1 to LPT9, and the superscript forms: COM\u00b9 is COM1.
  if (stem.size() == 4 && (stem.compare(0, 3, L"com") == 0 || stem.compare(0, 3, L"lpt") == 0) &&
      ((stem[3] >= L'1' && stem[3] <= L'9') || stem[3] == L'\u00b9' || stem[3] == L'\u00b2' ||
       stem[3] == L'\u00b3'))
    device = true;
  if (device)
    return "names a device";
  return std::nullopt;
}

} // namespace platform
