// The bare moves of a staged package, for the benchmark's tree section to
// set against the Windows updater: run in the installation, it moves each
// entry of files_to_update\files into place, its missing folders made
// first, and replaces what is there. Exit status 0 when all moved.

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace {

/// An entry of the list (UTF-8, with "/" or "\" between its steps) as a
/// Windows path.
std::wstring wide(const std::string &text) {
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring path(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), path.data(), size);
  for (wchar_t &c : path)
    if (c == L'/')
      c = L'\\';
  return path;
}

} // namespace

int main() {
  std::ifstream file("files_to_update\\files", std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "bare_moves: no files_to_update\\files here\n");
    return 1;
  }
  std::stringstream list;
  list << file.rdbuf();
  std::set<std::wstring> folders; // made, or found there
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty())
      continue;
    const std::wstring to = wide(line);
    for (size_t slash = to.find(L'\\'); slash != std::wstring::npos;
         slash = to.find(L'\\', slash + 1)) {
      std::wstring folder = to.substr(0, slash);
      if (folders.count(folder) == 0) {
        if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
          std::fprintf(stderr, "bare_moves: cannot make the folder of %s: %lu\n", line.c_str(),
                       GetLastError());
          return 1;
        }
        folders.insert(std::move(folder));
      }
    }
    const std::wstring from = L"files_to_update\\" + to;
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      std::fprintf(stderr, "bare_moves: cannot move %s: %lu\n", line.c_str(), GetLastError());
      return 1;
    }
  }
  return 0;
}
