#pragma once

#include "platform/error.h"
#include "platform/handle.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// `path` with the relative `step` added below it. Where memory runs out
/// midway, the C++ library of mingw-w64 may leave a path as it was and tell
/// nothing (its `/=` takes the failure for one it has undone): that is
/// thrown here as what it is, so that no operation reaches the folder above
/// the one meant.
inline void append_step(Path &path, const Path &step) {
  const std::size_t before = path.native().size();
  path /= step;
  if (!step.empty() && !step.has_root_path() && path.native().size() <= before)
    throw std::bad_alloc();
}

/// `folder` with the relative `step` below it; as `append_step`.
inline Path joined(Path folder, const Path &step) {
  append_step(folder, step);
  return folder;
}

/// The path's text in lower case, for comparing paths as the system's
/// case-insensitive file names do (ASCII letters only outside Windows).
Path::string_type lower_case(const Path &path);

/// The path's text as the file system compares names: in lower case on
/// Windows; elsewhere with its ASCII letters in lower case on a volume that
/// folds letter case (`folds_case`, as `BaseFolder::folds_case` tells), and
/// unchanged on any other.
Path::string_type name_key(const Path &path, bool folds_case = false);

/// Why `step`, one step of a relative path, may not be used as a file name
/// here (on Windows: a trailing dot or blank, a reserved character or device
/// name, a short-name form), or nothing when it may.
std::optional<std::string> name_refusal(const Path &step);

/// What is at a path, its last step not followed.
enum class EntryKind {
  missing,   ///< nothing, or a file where a folder of the path should be
  file,      ///< a regular file
  directory, ///< a real folder
  link,      ///< a link, junction or other reparse point, at the path or on its way
  other,     ///< a FIFO, a device, a socket, or what cannot be looked at
};

/// What a run's steps have waited, all together, for files and folders that
/// another program held for a moment (on Windows: a scanner, an indexer, an
/// Explorer window; elsewhere nothing holds a file). A refused step is tried
/// again for about 10 s, and all of a run's steps for about 30 s in all.
struct HoldWaits {
  std::uint64_t spent_ms = 0;
  /// Off while a step that must not keep the manager down is tried once,
  /// to be done with waiting later.
  bool enabled = true;
};

/// A file open for appending (platform/output.h).
class AppendFile;

/// The installation folder, as the run reaches every file in it: the seam
/// that the tests drive (a folder held in memory, or one call made to fail),
/// with one real implementation per system (`real_base_folder`). Every
/// operation takes a path relative to the folder and never follows a
/// symbolic link, junction or other reparse point on any step, wherever one
/// appears and whenever: a link on the way fails the operation, and a link
/// at its end is itself what is moved or removed. So nothing outside the
/// folder is ever read, written, moved or deleted through it.
class BaseFolder {
public:
  BaseFolder(const BaseFolder &) = delete;
  BaseFolder &operator=(const BaseFolder &) = delete;
  virtual ~BaseFolder() = default;

  virtual EntryKind kind_of(const Path &relative) const = 0;
  bool exists(const Path &relative) const { return kind_of(relative) != EntryKind::missing; }

  /// `relative` with its last step as the folder holds it: in the letter case
  /// of the name there, on a volume that folds letter case (`folds_case`).
  /// `relative` itself when nothing is there, or the system cannot tell.
  virtual Path stored_name(const Path &relative) const = 0;

  /// A text that tells what is at `relative`, its last step not followed,
  /// apart from every other file of the volume while nobody changes it, and
  /// that a rename keeps: its number and, for a file, its size and time of
  /// last change. Nothing when nothing is there, or when the system cannot
  /// tell.
  virtual std::optional<std::string> identity_of(const Path &relative) const = 0;

  /// What `identity_of` gives for each of `names` (one step each) in the
  /// folder `relative` (empty: this folder), in their order. A system may
  /// tell many of them in one request, from the folder's listing, where that
  /// gives the same text; by default each is looked at on its own.
  virtual std::vector<std::optional<std::string>>
  identities_in(const Path &relative, const std::vector<Path> &names) const;

  /// Whether the volume that holds the folder keeps a file's number through
  /// a rename into another folder and through an unmount and mount, so that
  /// `identity_of` tells a file apart at a later run. Volumes that number a
  /// file by its place (FAT, exFAT), give numbers anew at each mount (most
  /// FUSE drivers), or whose server may not keep them (a share) do not; nor
  /// does a volume of a kind that the system cannot tell.
  virtual bool keeps_file_numbers() const = 0;

  /// Whether the volume that holds the folder takes names that differ in
  /// letter case alone for one name: always on Windows; elsewhere as the
  /// folder's own names show (a name there found in another letter case, as
  /// on FAT and exFAT), or, where none can show it, by the volume's kind.
  virtual bool folds_case() const = 0;

  /// What the contents of the regular file at `relative` are, as a text that
  /// any copy of the same bytes gives and another content almost never
  /// does: its size and a fingerprint, read once in pieces, the last step not
  /// followed. Nothing when nothing is there, when it is no regular file, or
  /// when it cannot be read.
  virtual std::optional<std::string> fingerprint_of(const Path &relative) const = 0;

  /// The names in the folder `relative` (empty: this folder), in no order;
  /// nothing when it holds more than `max_names`, or when it cannot be read
  /// this way (not a folder, a link on the way, a system that does not
  /// list): each name is then looked up on its own.
  virtual std::optional<std::vector<Path::string_type>> names_in(const Path &relative,
                                                                 std::size_t max_names) const = 0;

  /// Reads a whole regular file of at most `max_size` bytes. Anything else
  /// (a link, a FIFO, a device, a folder, a larger file) is refused without
  /// waiting and without reading it.
  virtual Result<std::string> read_file(const Path &relative, std::size_t max_size) const = 0;

  /// Creates one folder; its parent must exist.
  virtual Failure create_directory(const Path &relative) = 0;

  /// Renames `from` to `to`, replacing a file at `to`.
  virtual Failure move_replace(const Path &from, const Path &to) = 0;

  /// Renames `from` to `to` only while nothing is at `to`: an entry that
  /// appears there at any moment fails the move and stays as it is.
  virtual Failure move_no_replace(const Path &from, const Path &to) = 0;

  /// Removes a file, a link, or a folder that is empty.
  virtual Failure remove_entry(const Path &relative) = 0;

  /// Removes a folder, only when it is empty.
  virtual Failure remove_empty_directory(const Path &relative) = 0;

  /// Removes whatever is at `relative` with everything in it; a link is
  /// removed, never what it points to. Nothing there is not a failure.
  virtual Failure remove_tree(const Path &relative) = 0;

  /// Opens the file `relative` for appending, creating it when missing.
  /// Only a regular file with one name is written to: a link, a FIFO (not
  /// waited for), a device, a folder or a file with a second name (a hard
  /// link) is refused. Failures, and those of the file's writes, name it by
  /// `relative`, as the log's records show it.
  virtual Result<AppendFile> open_for_appending(const Path &relative) = 0;

  /// How far `create_file` takes a new file's contents before it returns.
  enum class Contents { written, on_disk };

  /// Creates the file `relative`, where nothing may be, holding `contents`.
  /// Contents that are only written may be lost in a power cut even where the
  /// name is not; those on disk are flushed before the file is closed.
  virtual Failure create_file(const Path &relative, std::string_view contents, Contents reach) = 0;

  /// Writes the names of the folder `relative` (empty: this folder) to disk,
  /// so that a file made, moved or removed in it stays so after a power cut.
  virtual Failure flush_folder(const Path &relative) = 0;

  /// Writes everything that the volume holding the folder has pending to disk.
  virtual Failure sync() = 0;

  /// Lets go of the folders below this one that its operations keep open
  /// between them: on Windows, where a folder kept open cannot be moved or
  /// removed, before another program (the manager) may want to. The next
  /// operation opens again what it needs.
  virtual void let_go_of_folders() noexcept = 0;

  /// What this folder's operations have waited for holds, which the run's
  /// other steps (starting the manager) share.
  virtual HoldWaits &hold_waits() = 0;

  /// Makes this folder's operations try each call once, without waiting for
  /// a hold, while it lives.
  class NoWaiting {
  public:
    explicit NoWaiting(BaseFolder &folder) : waits_(folder.hold_waits()), enabled_(waits_.enabled) {
      waits_.enabled = false;
    }
    NoWaiting(const NoWaiting &) = delete;
    NoWaiting &operator=(const NoWaiting &) = delete;
    ~NoWaiting() { waits_.enabled = enabled_; }

  private:
    HoldWaits &waits_;
    bool enabled_;
  };

protected:
  BaseFolder() = default;
};

/// The installation folder at `path` (absolute) on this system's disk,
/// opened on its first operation and kept open while it lives.
std::shared_ptr<BaseFolder> real_base_folder(Path path);

/// What `BaseFolder::identity_of` would give for the executable file that
/// this process runs from, wherever it lies: taken before anything moves, it
/// tells the file that the running image is under any name it may have
/// later. Nothing when the system cannot tell.
std::optional<std::string> running_image_identity();

/// Replaces the file at `relative` of `folder` with `contents` atomically and
/// durably: once this returns, a power cut leaves either the old or the new
/// file, and the new one is on disk. Made of the folder's operations, in the
/// order that makes it so: a new file with its contents on disk, renamed
/// over the old one, and that rename flushed.
Failure write_file_durably(BaseFolder &folder, const Path &relative, std::string_view contents);

/// The same, with the new file at `temporary` (beside `relative`) before
/// its rename: with that made beforehand, this makes no path of its own.
Failure write_file_durably(BaseFolder &folder, const Path &relative, const Path &temporary,
                           std::string_view contents);

/// The fingerprint that `BaseFolder::fingerprint_of` gives, fed piece by
/// piece: the size, and the 64-bit FNV-1a hash of the bytes.
class ContentFingerprint {
public:
  void add(std::string_view bytes);
  /// "<size>-<hash in 16 hex digits>".
  std::string text() const;

private:
  std::uint64_t size_ = 0;
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

} // namespace platform
