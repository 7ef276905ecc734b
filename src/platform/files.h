#pragma once

#include "platform/error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Path = std::filesystem::path;

/// The process's working directory, absolute and with links resolved. Falls
/// back to the unresolved absolute form when resolving fails.
Path resolved_current_directory();

/// Converts text in the system's default encoding (the ANSI code page on
/// Windows, plain bytes elsewhere) to a path, and back.
Path path_from_native(std::string_view text);
std::string native_from_path(const Path &path);

/// How the text of a list or version file is encoded: in the system's
/// default encoding, or in UTF-8 when the file starts with the UTF-8 byte
/// order mark.
enum class TextEncoding { native, utf8 };

/// Drops the UTF-8 byte order mark that starts `text`, if there is one, and
/// tells the text's encoding.
inline TextEncoding drop_byte_order_mark(std::string &text) {
  if (text.compare(0, 3, "\xEF\xBB\xBF") != 0)
    return TextEncoding::native;
  text.erase(0, 3);
  return TextEncoding::utf8;
}

/// Converts text in `encoding` to a path, and to text in the system's
/// default encoding (for the log; on Windows, characters that the ANSI code
/// page cannot hold become '?'). Plain bytes stay as they are outside Windows.
/// Text that is not valid in `encoding` gives an empty path.
Path path_from_text(std::string_view text, TextEncoding encoding);
std::string native_from_text(std::string_view text, TextEncoding encoding);

/// The path's text in lower case, for comparing paths as the system's
/// case-insensitive file names do (ASCII letters only outside Windows).
Path::string_type lower_case(const Path &path);

/// The path's text as the file system compares names: in lower case on
/// Windows, unchanged elsewhere.
Path::string_type name_key(const Path &path);

/// Why `step`, one step of a relative path, may not be used as a file name
/// here (on Windows: a trailing dot or blank, a reserved character or device
/// name, a short-name form), or nothing when it may.
std::optional<std::string> name_refusal(const Path &step);

/// Whether anything (file, folder, link) exists at `path`.
bool exists(const Path &path);

/// A text that tells the file at `path` apart from every other file of its
/// volume while nobody changes it, and that a rename keeps: its number and,
/// for a file, its size and time of last change. Nothing when nothing is
/// there, or when the system cannot tell.
std::optional<std::string> identity_of(const Path &path);

/// Whether `path` is a symbolic link, a junction or another reparse point.
bool is_link(const Path &path);

/// Whether `path` is a folder (links followed).
bool is_directory(const Path &path);

/// Creates one folder; its parent must exist.
Failure create_directory(const Path &path);

/// Renames `from` to `to` on the same volume, replacing a file at `to`.
/// On Windows a replace refused for a moment (a scanner holding the file) is
/// retried for a short, bounded time.
Failure move_replace(const Path &from, const Path &to);

/// Removes a file, or a folder that is empty.
Failure remove_entry(const Path &path);

/// Removes a folder, only when it is empty.
Failure remove_empty_directory(const Path &path);

/// Writes everything that the volume holding `path` has pending to disk.
Failure sync_file_system(const Path &path);

/// Removes `path` with everything in it; nothing there is not a failure.
Failure remove_tree(const Path &path);

/// Reads a whole file as bytes.
Failure read_file(const Path &path, std::string &contents);

/// Replaces the file at `path` with `contents` atomically and durably: once
/// this returns, a power cut leaves either the old or the new file, and the
/// new one is on disk.
Failure write_file_durably(const Path &path, std::string_view contents);

} // namespace platform
