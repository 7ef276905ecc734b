#pragma once

#include "platform/files.h"
#include "platform/output.h"

#include <memory>
#include <utility>

namespace test {

/// Nothing done around a call.
struct NothingAround {};

/// A folder at a path (by default the real installation folder there), every
/// operation handed on to it, each while an `Around` made for the call lives:
/// what a test holds while the folder works. A test overrides the one
/// operation whose fault it makes, and hands the others on through this class.
template <typename Around> class BasicForwardingFolder : public platform::BaseFolder {
public:
  using Path = platform::Path;
  using Failure = platform::Failure;

  explicit BasicForwardingFolder(const Path &path)
      : BasicForwardingFolder(path, platform::real_base_folder(path)) {}
  BasicForwardingFolder(Path path, std::shared_ptr<platform::BaseFolder> folder)
      : path_(std::move(path)), target_(std::move(folder)) {}

  /// The folder's path on disk.
  const Path &path() const { return path_; }

  platform::EntryKind kind_of(const Path &relative) const override {
    return target()->kind_of(relative);
  }
  Path stored_name(const Path &relative) const override { return target()->stored_name(relative); }
  std::optional<std::string> identity_of(const Path &relative) const override {
    return target()->identity_of(relative);
  }
  std::vector<std::optional<std::string>>
  identities_in(const Path &relative, const std::vector<Path> &names) const override {
    return target()->identities_in(relative, names);
  }
  bool keeps_file_numbers() const override { return target()->keeps_file_numbers(); }
  bool folds_case() const override { return target()->folds_case(); }
  std::optional<std::string> fingerprint_of(const Path &relative) const override {
    return target()->fingerprint_of(relative);
  }
  std::optional<std::vector<Path::string_type>> names_in(const Path &relative,
                                                         std::size_t max_names) const override {
    return target()->names_in(relative, max_names);
  }
  platform::Result<std::string> read_file(const Path &relative,
                                          std::size_t max_size) const override {
    return target()->read_file(relative, max_size);
  }
  Failure create_directory(const Path &relative) override {
    return target()->create_directory(relative);
  }
  Failure move_replace(const Path &from, const Path &to) override {
    return target()->move_replace(from, to);
  }
  Failure move_no_replace(const Path &from, const Path &to) override {
    return target()->move_no_replace(from, to);
  }
  Failure remove_entry(const Path &relative) override { return target()->remove_entry(relative); }
  Failure remove_empty_directory(const Path &relative) override {
    return target()->remove_empty_directory(relative);
  }
  Failure remove_tree(const Path &relative) override { return target()->remove_tree(relative); }
  platform::Result<platform::AppendFile> open_for_appending(const Path &relative) override {
    return target()->open_for_appending(relative);
  }
  Failure create_file(const Path &relative, std::string_view contents, Contents reach) override {
    return target()->create_file(relative, contents, reach);
  }
  Failure flush_folder(const Path &relative) override { return target()->flush_folder(relative); }
  Failure sync() override { return target()->sync(); }
  void let_go_of_folders() noexcept override { target()->let_go_of_folders(); }
  platform::HoldWaits &hold_waits() override { return target()->hold_waits(); }

private:
  /// The folder handed on to, with the `Around` of one call, which lives to
  /// the end of the call made through it.
  struct Held {
    Around around;
    platform::BaseFolder *folder;
    platform::BaseFolder *operator->() const { return folder; }
  };
  Held target() const { return {Around{}, target_.get()}; }

  Path path_;
  std::shared_ptr<platform::BaseFolder> target_;
};

/// The real installation folder at a path, every operation handed on to it.
class ForwardingFolder : public BasicForwardingFolder<NothingAround> {
public:
  using BasicForwardingFolder::BasicForwardingFolder;
};

} // namespace test
