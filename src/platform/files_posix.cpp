#include "platform/files.h"
#include "platform/posix_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace platform {
namespace {

/// Opens `path` and flushes it with `flush` (fsync, syncfs), named `call`.
Failure flush_path(const Path &path, int (*flush)(int), const char *call) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno_error("open(" + in_quotes(path.string()) + ")");
  Failure failure;
  if (flush(fd) != 0)
    failure = errno_error(std::string(call) + "(" + in_quotes(path.string()) + ")");
  ::close(fd);
  return failure;
}

} // namespace

Path resolved_current_directory() {
  std::error_code ec;
  Path cwd = std::filesystem::current_path(ec);
  Path resolved = std::filesystem::canonical(cwd, ec);
  return ec ? cwd : resolved;
}

Path path_from_native(std::string_view text) { return Path(std::string(text)); }

std::string native_from_path(const Path &path) { return path.string(); }

// File names are bytes here: UTF-8 text is used as it is.
Path path_from_text(std::string_view text, TextEncoding) { return path_from_native(text); }

std::string native_from_text(std::string_view text, TextEncoding) { return std::string(text); }

Path::string_type lower_case(const Path &path) {
  std::string text = path.native();
  for (char &c : text)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return text;
}

Path::string_type name_key(const Path &path) { return path.native(); }

std::optional<std::string> name_refusal(const Path &) { return std::nullopt; }

bool exists(const Path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> identity_of(const Path &path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  // A folder's size and time change with what is put in it.
  if (S_ISDIR(st.st_mode))
    return "d" + std::to_string(st.st_ino);
  return "f" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

bool is_link(const Path &path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool is_directory(const Path &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Failure create_directory(const Path &path) {
  if (::mkdir(path.c_str(), 0777) != 0)
    return errno_error("mkdir(" + in_quotes(path.string()) + ")");
  return std::nullopt;
}

Failure move_replace(const Path &from, const Path &to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return errno_error("rename(" + in_quotes(from.string()) + ", " + in_quotes(to.string()) + ")");
  return std::nullopt;
}

Failure remove_entry(const Path &path) {
  if (::remove(path.c_str()) != 0)
    return errno_error("remove(" + in_quotes(path.string()) + ")");
  return std::nullopt;
}

Failure remove_empty_directory(const Path &path) {
  if (::rmdir(path.c_str()) != 0)
    return errno_error("rmdir(" + in_quotes(path.string()) + ")");
  return std::nullopt;
}

Failure sync_file_system(const Path &path) { return flush_path(path, ::syncfs, "syncfs"); }

Failure remove_tree(const Path &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec)
    return SystemError{kind_of_errno(ec.value()),
                       "remove_all(" + in_quotes(path.string()) + "): " + ec.message()};
  return std::nullopt;
}

Failure read_file(const Path &path, std::string &contents) {
  contents.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno_error("open(" + in_quotes(path.string()) + ")");
  char buffer[65536];
  Failure failure;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      failure = errno_error("read(" + in_quotes(path.string()) + ")");
      break;
    }
    if (got == 0)
      break;
    contents.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return failure;
}

Failure write_file_durably(const Path &path, std::string_view contents) {
  Path temporary = path;
  temporary += ".tmp";
  // Whatever is left at the temporary name (a link above all) is not written
  // through: it goes, and the file is made anew.
  ::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return errno_error("open(" + in_quotes(temporary.string()) + ")");
  Failure failure = write_all(fd, contents, temporary.string());
  if (!failure && ::fsync(fd) != 0)
    failure = errno_error("fsync(" + in_quotes(temporary.string()) + ")");
  ::close(fd);
  if (!failure)
    failure = move_replace(temporary, path);
  if (failure) {
    ::unlink(temporary.c_str());
    return failure;
  }
  // The rename is durable only once the folder that holds it is.
  Path folder = path.parent_path();
  return flush_path(folder.empty() ? Path(".") : folder, ::fsync, "fsync");
}

} // namespace platform
