/*
 * Keeps a folder's tree in memory so that tests can fail a call or cut the power at a chosen point
 * and see what survives. Names map to entries, and a file's entry holds an index into contents_,
 * where its present bytes lie beside those that reached the disk. Create, move, remove, flush and
 * sync calls pass through change() before they touch anything, then record the names they leave
 * through changed(). Flushing or syncing moves the durable names forward, and after_power_cut()
 * builds a new disk from those names or from a state recorded since.
 */
#include "disk_model.h"

#include "platform/output.h"

#include <utility>

namespace test {

using platform::EntryKind;
using platform::ErrorKind;
using platform::SystemError;

namespace {

/// The key of `relative`: its steps with "/" between them; "" for the folder
/// itself.
std::string key_of(const platform::Path &relative) {
  // "tree/" and "tree" come out as the same key, and "." as "".
  std::string key = relative.lexically_normal().generic_string();
  while (!key.empty() && (key.back() == '/' || key.back() == '.'))
    key.pop_back();
  return key;
}

std::string parent_of(const std::string &key) {
  const auto slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

bool is_below(const std::string &key, const std::string &folder) {
  // The slash check keeps "lib2/a" from counting as below "lib"; the size check comes first so
  // that the index is in range. Nothing is below "", so callers treat the base folder on their
  // own.
  return key.size() > folder.size() && key.compare(0, folder.size(), folder) == 0 &&
         key[folder.size()] == '/';
}

SystemError failure(ErrorKind kind, const std::string &call, const std::string &key) {
  return {kind, call + "(\"" + key + "\") in the disk model"};
}

} // namespace

// log_folder_ is built from shown_ because the parameter has been moved from by then, so shown_
// must be initialized first.
DiskModel::DiskModel(Path shown, Volume volume)
    : shown_(std::move(shown)), log_folder_(platform::real_base_folder(shown_)), volume_(volume) {}

// Sets up a file that is already durable, with the folders above it, without counting a call or
// risking a made failure. The name is used as the key unchanged, so it must be in normal form.
// States recorded earlier are left as they are and lack the file.
void DiskModel::add_file(const std::string &relative, const std::string &contents) {
  for (std::string folder = parent_of(relative); !folder.empty(); folder = parent_of(folder))
    names_[folder].folder = true;
  names_[relative] = Entry{false, contents_.size(), new_number()};
  contents_.push_back({contents, contents, calls_});
  on_disk_ = names_;
}

// With kept 0 the names are those of the last flush; with kept n, those after the nth change
// recorded since, and a larger n than there are states throws. Names may outlive contents: a file
// created as merely written is absent with kept 0, but with kept 1 it is there and empty. The
// armed failure and power cut are not carried over.
std::shared_ptr<DiskModel> DiskModel::after_power_cut(std::size_t kept) const {
  auto disk = std::make_shared<DiskModel>(shown_, volume_);
  disk->names_ = kept == 0 ? on_disk_ : states_.at(kept - 1);
  disk->mounts_ = mounts_ + 1;
  disk->next_number_ = next_number_;
  if (volume_ == Volume::fat)
    for (auto &[key, entry] : disk->names_)
      entry.number = disk->new_number();
  disk->on_disk_ = disk->names_;
  // Contents that no surviving name uses are copied too, since entries refer to them by index.
  for (const FileData &contents : contents_)
    disk->contents_.push_back({contents.on_disk, contents.on_disk, contents.written});
  return disk;
}

std::map<std::string, std::string> DiskModel::files() const {
  std::map<std::string, std::string> files;
  for (const auto &[key, entry] : names_)
    if (!entry.folder)
      files[key] = contents_[entry.file].now;
  return files;
}

// Callers run this before their own checks, so a call that then finds nothing still counts, and a
// cut leaves the names untouched. With cut_before_ at 3, two calls are recorded in made_ and the
// third throws. A failure made by the test is recorded as well.
platform::Failure DiskModel::change(const char *call) {
  // Once the power is gone, no call reaches the disk any more.
  if (powered_off_ || ++calls_ == cut_before_) {
    powered_off_ = true;
    throw PowerCut{};
  }
  made_.emplace_back(call);
  if (!failing_ || !failing_(calls_, made_.back()))
    return std::nullopt;
  return SystemError{ErrorKind::io_error, std::string(call) + ": a failure made by the test"};
}

void DiskModel::changed() { states_.push_back(names_); }

const DiskModel::Entry *DiskModel::find(const std::string &key) const {
  const auto it = names_.find(key);
  return it == names_.end() ? nullptr : &it->second;
}

bool DiskModel::has_children(const std::string &key) const {
  // Below "key/" in the map's order; "key.x" and the like sort before it.
  const auto next = names_.lower_bound(key + '/');
  // Names below a folder lie together in the order, so the first candidate settles it.
  return next != names_.end() && is_below(next->first, key);
}

bool DiskModel::parent_there(const std::string &key) const {
  const std::string parent = parent_of(key);
  // The base folder has no entry of its own but is always there.
  if (parent.empty())
    return true;
  const Entry *entry = find(parent);
  return entry != nullptr && entry->folder;
}

EntryKind DiskModel::kind_of(const Path &relative) const {
  const std::string key = key_of(relative);
  if (key.empty())
    return EntryKind::directory;
  const Entry *entry = find(key);
  if (entry == nullptr)
    return EntryKind::missing;
  return entry->folder ? EntryKind::directory : EntryKind::file;
}

std::optional<std::string> DiskModel::identity_of(const Path &relative) const {
  const Entry *entry = find(key_of(relative));
  if (entry == nullptr || entry->folder)
    return std::nullopt;
  const FileData &data = contents_[entry->file];
  // Each call a millisecond; FAT keeps 2 s in a time zone that a mount may
  // find shifted.
  int time = data.written;
  // On FAT, a file written at call 4501 and seen after one more mount shows 4000 + 3600000 =
  // 3604000, so its identity changes though its bytes do not.
  if (volume_ == Volume::fat)
    time = time / 2000 * 2000 + mounts_ * 3600000;
  return "model-" + std::to_string(entry->number) + "-" + std::to_string(data.now.size()) + "-" +
         std::to_string(time);
}

std::optional<std::string> DiskModel::fingerprint_of(const Path &relative) const {
  const Entry *entry = find(key_of(relative));
  if (entry == nullptr || entry->folder)
    return std::nullopt;
  platform::ContentFingerprint fingerprint;
  fingerprint.add(contents_[entry->file].now);
  return fingerprint.text();
}

platform::Path DiskModel::stored_name(const Path &relative) const { return relative; }

std::optional<std::vector<platform::Path::string_type>>
DiskModel::names_in(const Path &relative, std::size_t max_names) const {
  const std::string key = key_of(relative);
  if (kind_of(relative) != EntryKind::directory)
    return std::nullopt;
  std::vector<platform::Path::string_type> names;
  for (auto it = key.empty() ? names_.begin() : names_.lower_bound(key + '/');
       it != names_.end() && (key.empty() || is_below(it->first, key)); ++it) {
    // Deeper entries are passed over: for "d", "d/sub/y.txt" is skipped and "d/sub" itself is
    // listed.
    if (parent_of(it->first) != key)
      continue;
    // Exactly max_names entries still make a list; one more gives nothing rather than a part.
    if (names.size() == max_names)
      return std::nullopt;
    names.push_back(platform::Path(it->first.substr(key.empty() ? 0 : key.size() + 1)).native());
  }
  return names;
}

platform::Failure DiskModel::create_directory(const Path &relative) {
  const std::string key = key_of(relative);
  // The variable hides the failure() helper within this if alone; the returns below call the
  // helper.
  if (auto failure = change("create_directory"))
    return failure;
  if (!parent_there(key))
    return failure(ErrorKind::not_found, "mkdir", key);
  if (find(key) != nullptr)
    return failure(ErrorKind::already_exists, "mkdir", key);
  names_[key] = Entry{true, 0, new_number()};
  changed();
  return std::nullopt;
}

// The whole subtree moves as one recorded state, so no power cut shows it half moved.
platform::Failure DiskModel::move(const Path &from, const Path &to, bool replace) {
  if (auto failure = change(replace ? "move_replace" : "move_no_replace"))
    return failure;
  const std::string source = key_of(from), target = key_of(to);
  const Entry *moved = find(source);
  if (moved == nullptr || !parent_there(target))
    return failure(ErrorKind::not_found, "rename", source);
  // A folder cannot go into itself, as "p" to "p/q", nor a name onto itself.
  if (target == source || is_below(target, source))
    return failure(ErrorKind::invalid_input, "rename", source);
  if (const Entry *there = find(target)) {
    if (!replace)
      return failure(ErrorKind::already_exists, "rename", target);
    if (there->folder || moved->folder)
      return failure(ErrorKind::is_a_directory, "rename", target);
    // The replaced file's contents stay in contents_, because durable names or earlier states may
    // still refer to them. The name must go before the merge below, which would keep an existing
    // entry over the moved one.
    names_.erase(target);
  }
  // FAT numbers a file by its folder and its place there.
  const bool renumbered = volume_ == Volume::fat && parent_of(source) != parent_of(target);
  Names renamed;
  for (auto it = names_.begin(); it != names_.end();) {
    if (it->first == source || is_below(it->first, source)) {
      // Moving "p" to "moved" turns "p/q/a.txt" into "moved" plus "/q/a.txt".
      Entry &entry = renamed[target + it->first.substr(source.size())] = it->second;
      if (renumbered)
        entry.number = new_number();
      it = names_.erase(it);
    } else {
      ++it;
    }
  }
  names_.merge(renamed);
  changed();
  return std::nullopt;
}

platform::Failure DiskModel::move_replace(const Path &from, const Path &to) {
  return move(from, to, true);
}

platform::Failure DiskModel::move_no_replace(const Path &from, const Path &to) {
  return move(from, to, false);
}

// Takes a file or an empty folder, unlike remove_empty_directory(), which refuses files.
platform::Failure DiskModel::remove_entry(const Path &relative) {
  const std::string key = key_of(relative);
  if (auto failure = change("remove_entry"))
    return failure;
  if (find(key) == nullptr)
    return failure(ErrorKind::not_found, "remove", key);
  if (has_children(key))
    return failure(ErrorKind::not_empty, "remove", key);
  names_.erase(key);
  changed();
  return std::nullopt;
}

platform::Failure DiskModel::remove_empty_directory(const Path &relative) {
  const std::string key = key_of(relative);
  if (auto failure = change("remove_empty_directory"))
    return failure;
  const Entry *entry = find(key);
  if (entry == nullptr)
    return failure(ErrorKind::not_found, "rmdir", key);
  if (!entry->folder)
    return failure(ErrorKind::not_a_directory, "rmdir", key);
  if (has_children(key))
    return failure(ErrorKind::not_empty, "rmdir", key);
  names_.erase(key);
  changed();
  return std::nullopt;
}

// A missing tree counts as success. The removal is one call to change() but one state for each
// entry, so after_power_cut() can show a tree partly removed.
platform::Failure DiskModel::remove_tree(const Path &relative) {
  const std::string key = key_of(relative);
  if (auto failure = change("remove_tree"))
    return failure;
  // One entry at a time, the deepest first, as the system removes them.
  std::vector<std::string> doomed;
  for (const auto &[name, entry] : names_)
    if (name == key || is_below(name, key))
      doomed.push_back(name);
  // A folder sorts before what lies below it, so the reverse order removes children first.
  for (auto name = doomed.rbegin(); name != doomed.rend(); ++name) {
    names_.erase(*name);
    changed();
  }
  return std::nullopt;
}

platform::Result<std::string> DiskModel::read_file(const Path &relative,
                                                   std::size_t max_size) const {
  const std::string key = key_of(relative);
  const Entry *entry = find(key);
  if (entry == nullptr)
    return failure(ErrorKind::not_found, "open", key);
  if (entry->folder)
    return failure(ErrorKind::invalid_input, "read", key);
  // A file of exactly max_size bytes is still read.
  if (contents_[entry->file].now.size() > max_size)
    return failure(ErrorKind::invalid_input, "read", key);
  return contents_[entry->file].now;
}

platform::Failure DiskModel::create_file(const Path &relative, std::string_view contents,
                                         BaseFolder::Contents reach) {
  const std::string key = key_of(relative);
  if (auto failure = change("create_file"))
    return failure;
  if (!parent_there(key))
    return failure(ErrorKind::not_found, "open", key);
  if (find(key) != nullptr)
    return failure(ErrorKind::already_exists, "open", key);
  names_[key] = Entry{false, contents_.size(), new_number()};
  // Unless the contents are asked to be on disk, their durable copy stays empty until sync();
  // flush_folder() does not fill it.
  contents_.push_back(
      {std::string(contents),
       reach == BaseFolder::Contents::on_disk ? std::string(contents) : std::string(), calls_});
  changed();
  return std::nullopt;
}

// Goes to the real folder at shown_, so the file never appears among the model's names, and power
// cuts and made failures do not touch it.
platform::Result<platform::AppendFile> DiskModel::open_for_appending(const Path &relative) {
  return log_folder_->open_for_appending(relative);
}

platform::Failure DiskModel::flush_folder(const Path &relative) {
  const std::string key = key_of(relative);
  if (auto failure = change("flush_folder"))
    return failure;
  if (!key.empty() && kind_of(relative) != EntryKind::directory)
    return failure(ErrorKind::not_found, "fsync", key);
  // A journaling file system writes its changes of names in order: this
  // folder's reach the disk with all that came before them.
  on_disk_ = names_;
  // Earlier states can no longer come back, so kept counts from this flush on.
  states_.clear();
  return std::nullopt;
}

// Makes names and contents durable alike, where flush_folder() does so for names alone.
platform::Failure DiskModel::sync() {
  if (auto failure = change("sync"))
    return failure;
  on_disk_ = names_;
  states_.clear();
  for (FileData &contents : contents_)
    contents.on_disk = contents.now;
  return std::nullopt;
}

} // namespace test
