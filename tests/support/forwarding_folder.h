#pragma once

#include "platform/files.h"
#include "platform/output.h"

#include <memory>
#include <utility>

namespace test {

/// The real installation folder at a path, every operation handed on to it:
/// a test overrides the one operation whose fault it makes, and hands the
/// others on through this class.
class ForwardingFolder : public platform::BaseFolder {
public:
  using Path = platform::Path;
  using Failure = platform::Failure;

  explicit ForwardingFolder(const Path &path)
      : path_(path), real_(platform::real_base_folder(path)) {}

  /// The folder's path on disk.
  const Path &path() const { return path_; }

  platform::EntryKind kind_of(const Path &relative) const override {
    return real_->kind_of(relative);
  }
  Path stored_name(const Path &relative) const override { return real_->stored_name(relative); }
  std::optional<std::string> identity_of(const Path &relative) const override {
    return real_->identity_of(relative);
  }
  std::optional<std::string> running_image_identity() const override {
    return real_->running_image_identity();
  }
  bool keeps_file_numbers() const override { return real_->keeps_file_numbers(); }
  bool folds_case() const override { return real_->folds_case(); }
  std::optional<std::string> fingerprint_of(const Path &relative) const override {
    return real_->fingerprint_of(relative);
  }
  std::optional<std::vector<Path::string_type>> names_in(const Path &relative,
                                                         std::size_t max_names) const override {
    return real_->names_in(relative, max_names);
  }
  platform::Result<std::string> read_file(const Path &relative,
                                          std::size_t max_size) const override {
    return real_->read_file(relative, max_size);
  }
  Failure create_directory(const Path &relative) override {
    return real_->create_directory(relative);
  }
  Failure move_replace(const Path &from, const Path &to) override {
    return real_->move_replace(from, to);
  }
  Failure move_no_replace(const Path &from, const Path &to) override {
    return real_->move_no_replace(from, to);
  }
  Failure remove_entry(const Path &relative) override { return real_->remove_entry(relative); }
  Failure remove_empty_directory(const Path &relative) override {
    return real_->remove_empty_directory(relative);
  }
  Failure remove_tree(const Path &relative) override { return real_->remove_tree(relative); }
  platform::Result<platform::AppendFile> open_for_appending(const Path &relative) override {
    return real_->open_for_appending(relative);
  }
  Failure create_file(const Path &relative, std::string_view contents, Contents reach) override {
    return real_->create_file(relative, contents, reach);
  }
  Failure flush_folder(const Path &relative) override { return real_->flush_folder(relative); }
  Failure sync() override { return real_->sync(); }
  void let_go_of_folders() noexcept override { real_->let_go_of_folders(); }
  platform::HoldWaits &hold_waits() override { return real_->hold_waits(); }

private:
  Path path_;
  std::shared_ptr<platform::BaseFolder> real_;
};

} // namespace test
