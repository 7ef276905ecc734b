#include "platform/win32/file_contents.h"

#include "platform/win32/retry.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace platform::win32 {

bool is_file_on_disk(const ScopedHandle &file, BY_HANDLE_FILE_INFORMATION &information) {
  return GetFileType(file.get()) == FILE_TYPE_DISK &&
         GetFileInformationByHandle(file.get(), &information) &&
         (information.dwFileAttributes &
          (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

Result<std::string> read_regular_file(const Path &path, std::size_t max_size, HoldWaits &waits) {
  // Refused while another program has it open without sharing it (a
  // scanner, an editor saving it): waited for, as a refused move is.
  ScopedHandle file;
  const DWORD code = retry(
      waits,
      [&] {
        file.reset(CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING,
                               FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        return file.valid();
      },
      is_transient);
  if (code != 0)
    return refused(code, "CreateFileW", path);
  BY_HANDLE_FILE_INFORMATION information;
  if (!is_file_on_disk(file, information))
    return SystemError{ErrorKind::invalid_input,
                       win32::quoted(path) + " is not a regular file; it is not read"};
  // A second name may be a file's anywhere on the volume, and an open that
  // follows no reparse point does not see one.
  if (information.nNumberOfLinks > 1)
    return SystemError{ErrorKind::invalid_input, win32::quoted(path) + " has " +
                                                     std::to_string(information.nNumberOfLinks) +
                                                     " names (hard links); it is not read"};
  const auto too_large = [&] {
    return SystemError{ErrorKind::invalid_input, win32::quoted(path) + " is larger than " +
                                                     std::to_string(max_size) +
                                                     " bytes; it is not read"};
  };
  const unsigned long long size =
      (static_cast<unsigned long long>(information.nFileSizeHigh) << 32) | information.nFileSizeLow;
  if (size > max_size)
    return too_large();
  std::string data;
  data.reserve(static_cast<std::size_t>(size));
  constexpr DWORD chunk = 64 * 1024;
  std::vector<char> buffer(chunk);
  for (;;) {
    DWORD read = 0;
    if (!ReadFile(file.get(), buffer.data(), chunk, &read, nullptr))
      return last_error("ReadFile", path);
    if (read == 0)
      break;
    // It may be growing while it is read.
    if (read > max_size - data.size())
      return too_large();
    data.append(buffer.data(), read);
  }
  return data;
}

Failure write_new_file(const Path &path, std::string_view contents, BaseFolder::Contents reach) {
  // CREATE_NEW fails on anything there, a link included.
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid())
    return last_error("CreateFileW", path);
  std::string_view rest = contents;
  while (!rest.empty()) {
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1U << 20));
    DWORD written = 0;
    if (!WriteFile(file.get(), rest.data(), size, &written, nullptr))
      return last_error("WriteFile", path);
    rest.remove_prefix(written);
  }
  if (reach == BaseFolder::Contents::on_disk && !FlushFileBuffers(file.get()))
    return last_error("FlushFileBuffers", path);
  return std::nullopt;
}

std::optional<std::string> fingerprint_of_file(const Path &path) {
  ScopedHandle file(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION information;
  if (!file.valid() || !is_file_on_disk(file, information))
    return std::nullopt;
  ContentFingerprint fingerprint;
  constexpr DWORD chunk = 64 * 1024;
  std::vector<char> buffer(chunk);
  // Only the bytes that the file held as it was opened: one that another
  // program keeps writing to ends the read all the same.
  std::uint64_t left = (std::uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  while (left > 0) {
    DWORD read = 0;
    const DWORD want = left < chunk ? static_cast<DWORD>(left) : chunk;
    if (!ReadFile(file.get(), buffer.data(), want, &read, nullptr))
      return std::nullopt;
    if (read == 0)
      break;
    fingerprint.add(std::string_view(buffer.data(), read));
    left -= read;
  }
  return fingerprint.text();
}

} // namespace platform::win32
