#pragma once

#include "platform/files.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace test {

/// Thrown by `DiskModel` at the call where the power goes.
struct PowerCut {};

/// An installation folder held in memory that knows what has reached the
/// disk, as a journaling file system does:
/// - a file's contents once they are flushed (made with `Contents::on_disk`,
///   or by `sync`);
/// - the changes of names (a file or folder made, moved or removed) in the
///   order they were made, each with all before it, once a folder is flushed
///   (`flush_folder`, or `sync`).
/// After a power cut, the disk holds what had reached it, and of the changes
/// of names not yet flushed, any number from the oldest on: the system may
/// have written some of them on its own. A file whose contents had not reached
/// the disk is empty. No link, device or FIFO is ever found in it. The log is
/// not in the model: `open_for_appending` opens the file through a real
/// folder, `shown`, on disk.
///
/// Its volume is of one of two kinds: one that keeps a file's number for good
/// and its times exactly (ext4, NTFS), or one like FAT and exFAT behind most
/// drivers, where a file's number changes when it moves into another folder
/// and at every mount (so after each power cut), and times are kept at 2 s in
/// local time, which may have shifted by the next mount.
class DiskModel : public platform::BaseFolder {
public:
  using Path = platform::Path;
  using Failure = platform::Failure;

  enum class Volume { numbered, fat };

  explicit DiskModel(Path shown, Volume volume = Volume::numbered);

  /// Puts a file at `relative` (with "/" between steps), its folders made as
  /// needed, as if it had been on disk long before the run.
  void add_file(const std::string &relative, const std::string &contents);

  /// The power goes just before the `call`-th call that changes anything
  /// (counted from 1): that call, and every changing call after it, throws
  /// `PowerCut` and does nothing, whatever catches it on the way.
  void cut_power_before(int call) { cut_before_ = call; }

  /// Whether the power has gone.
  bool powered_off() const { return powered_off_; }

  /// Which changing calls fail, as on a full disk or a failing device: by
  /// their number (counted from 1) and name ("create_file", "move_replace"...).
  /// It may throw instead, as a call that runs out of memory does.
  using Failing = std::function<bool(int number, const std::string &call)>;

  /// The calls that `failing` picks fail, and change nothing.
  void fail_calls(Failing failing) { failing_ = std::move(failing); }

  /// How many changing calls were made.
  int calls() const { return calls_; }

  /// The name of each changing call made, in order ("create_file", "move_no_replace"...).
  const std::vector<std::string> &calls_made() const { return made_; }

  /// The changes of names made but not yet flushed.
  std::size_t unflushed() const { return states_.size(); }

  /// The folder as the disk holds it after the power cut, the `kept` oldest
  /// unflushed changes of names having reached it; all of it on disk.
  std::shared_ptr<DiskModel> after_power_cut(std::size_t kept) const;

  /// Every file with its contents, by path with "/" between steps.
  std::map<std::string, std::string> files() const;

  /// The folder on disk that holds the log.
  const Path &shown() const { return shown_; }

  platform::EntryKind kind_of(const Path &relative) const override;
  /// Names keep their letter case, and are compared with it.
  Path stored_name(const Path &relative) const override;
  std::optional<std::vector<Path::string_type>> names_in(const Path &relative,
                                                         std::size_t max_names) const override;
  std::optional<std::string> identity_of(const Path &relative) const override;
  bool keeps_file_numbers() const override { return volume_ == Volume::numbered; }
  bool folds_case() const override { return false; }
  std::optional<std::string> fingerprint_of(const Path &relative) const override;
  Failure create_directory(const Path &relative) override;
  Failure move_replace(const Path &from, const Path &to) override;
  Failure move_no_replace(const Path &from, const Path &to) override;
  Failure remove_entry(const Path &relative) override;
  Failure remove_empty_directory(const Path &relative) override;
  Failure remove_tree(const Path &relative) override;
  platform::Result<std::string> read_file(const Path &relative,
                                          std::size_t max_size) const override;
  platform::Result<platform::AppendFile> open_for_appending(const Path &relative) override;
  Failure create_file(const Path &relative, std::string_view contents,
                      platform::BaseFolder::Contents reach) override;
  Failure flush_folder(const Path &relative) override;
  Failure sync() override;
  /// The model keeps no folder open, and waits for no hold.
  void let_go_of_folders() noexcept override {}
  platform::HoldWaits &hold_waits() override { return hold_waits_; }

private:
  struct Entry {
    bool folder = false;
    std::size_t file = 0;   ///< its contents, in `contents_`, for a file
    std::size_t number = 0; ///< what `identity_of` gives as its number
  };
  /// Every entry by its path with "/" between steps.
  using Names = std::map<std::string, Entry>;
  struct FileData {
    std::string now;
    std::string on_disk;
    int written = 0; ///< the changing call that wrote it, as its time
  };

  /// Counts the changing call `call`; throws `PowerCut` when the power goes
  /// before it, and gives the failure it must end with, if any.
  Failure change(const char *call);
  /// Records a change of names made to `names_`.
  void changed();
  const Entry *find(const std::string &key) const;
  bool has_children(const std::string &key) const;
  /// Whether the folder that holds `key` is there.
  bool parent_there(const std::string &key) const;
  Failure move(const Path &from, const Path &to, bool replace);

  Path shown_;
  std::shared_ptr<platform::BaseFolder> log_folder_; ///< `shown_`, on disk
  Names names_;                                      ///< as they are now
  Names on_disk_;                                    ///< as the disk holds them
  std::vector<Names> states_;                        ///< after each unflushed change, oldest first
  std::vector<FileData> contents_;
  int calls_ = 0;
  std::vector<std::string> made_;
  int cut_before_ = 0;
  bool powered_off_ = false;
  Failing failing_;
  Volume volume_;
  std::size_t next_number_ = 0;
  int mounts_ = 0; ///< power cuts before this disk, each a mount
  platform::HoldWaits hold_waits_;
  /// A new number for a file, on a volume that gives them anew.
  std::size_t new_number() { return ++next_number_; }
};

} // namespace test
