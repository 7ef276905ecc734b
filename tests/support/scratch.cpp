#include "support/scratch.h"
#include "support/path_checks.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test {

// The old folder is read before the change. The working directory belongs to the whole process, so
// objects of this class must end in the reverse order of their making.
WorkingDirectory::WorkingDirectory(const Path &folder) : before_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

WorkingDirectory::~WorkingDirectory() { std::filesystem::current_path(before_); }

std::chrono::milliseconds scaled(std::chrono::milliseconds bound) {
  // Read once, at the first call; a later change of the variable has no effect. Text that is no
  // number parses as 0 and counts as 1; with "3", a bound of 10 s becomes 30 s.
  static const int factor = [] {
    const char *value = std::getenv("UPDATER_TEST_TIME_FACTOR");
    const int parsed = value ? std::atoi(value) : 1;
    return parsed > 0 ? parsed : 1;
  }();
  return bound * factor;
}

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  // The counter keeps apart folders made within one tick of the clock.
  path_ = std::filesystem::temp_directory_path() /
          ("updater-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(path_);
  // Links resolved, as the updater sees its working directory.
  path_ = std::filesystem::canonical(path_);
}

ScratchDir::~ScratchDir() {
  // With an error code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const Path &path, const std::string &contents) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << contents;
  if (!file.good())
    throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const Path &path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

std::map<std::string, std::string> snapshot(const Path &root) {
  std::map<std::string, std::string> files;
  for (const auto &item : std::filesystem::recursive_directory_iterator(root)) {
    std::string relative = item.path().lexically_relative(root).generic_string();
    // The iterator does not descend into linked folders, yet is_directory follows links: a link to
    // a folder shows as "<dir>" without its contents.
    files[relative] = item.is_directory() ? "<dir>" : read_file(item.path());
  }
  return files;
}

// A name as installers make them, with capitals and a blank: a path compared
// in lower case on one side only, or split at a blank, shows up at once.
Installation::Installation() : base_(scratch_.path() / "Norvo Manager") {
  std::filesystem::create_directories(base_);
}

// This body runs before scratch_ is destroyed, so the processes are ended before their folder is
// removed; Windows does not delete the file of a running program.
Installation::~Installation() { kill_processes_in(base_); }

Path Installation::at(const std::string &relative) const {
  return base_ / platform::path_from_native(relative);
}

void Installation::write(const std::string &relative, const std::string &contents) const {
  write_file(at(relative), contents);
}

std::string Installation::read(const std::string &relative) const {
  return read_file(at(relative));
}

bool Installation::has(const std::string &relative) const { return test::exists(at(relative)); }

void install_manager(const Path &base) {
  std::filesystem::copy_file(stand_in_program(), base / "norvo_manager.exe",
                             std::filesystem::copy_options::overwrite_existing);
}

void Installation::install_manager() const { test::install_manager(base_); }

std::vector<long long> manager_notes(const Path &base, const std::string &word) {
  std::vector<long long> times;
  // A missing log reads as empty and gives no times. For "started 123" the number is parsed from
  // index 8, after the word and its blank.
  std::istringstream text(read_file(base / "manager_starts.log"));
  for (std::string line; std::getline(text, line);)
    if (line.rfind(word + " ", 0) == 0)
      times.push_back(std::atoll(line.c_str() + word.size() + 1));
  return times;
}

void Installation::stage(const std::string &list, const std::string &version,
                         const std::map<std::string, std::string> &files) const {
  write("files_to_update/files", list);
  write("files_to_update/version", version);
  for (const auto &[relative, contents] : files)
    write("files_to_update/" + relative, contents);
}

std::map<std::string, std::string>
Installation::stage_large_update(int count, int folders, const std::string &version) const {
  install_manager();
  write(".need_reboot", "");
  std::map<std::string, std::string> package;
  std::string list;
  for (int i = 0; i < count; ++i) {
    const std::string name =
        "dir" + std::to_string(i % folders) + "/file" + std::to_string(i) + ".dat";
    // With 4 files in 2 folders, file0 and file2 are installed beforehand, both in dir0, so dir1
    // comes only with the package.
    if (i % 2 == 0)
      write(name, "old " + std::to_string(i));
    package[name] = "new " + std::to_string(i);
    list += name + "\n";
  }
  stage(list, version, package);
  std::map<std::string, std::string> updated;
  // The staged package and the reboot marker are left out of the expected result; the manager and
  // the old files stay in it.
  for (const auto &[name, contents] : files())
    if (name.rfind("files_to_update", 0) != 0 && name != ".need_reboot")
      updated[name] = contents;
  // New contents replace the old ones, and each package folder is entered too, since the snapshot
  // lacks those that the update has yet to make.
  for (const auto &[name, contents] : package) {
    updated[name] = contents;
    updated[name.substr(0, name.find('/'))] = "<dir>";
  }
  return updated;
}

// The console file lies beside base_, not in it, so files() does not list it.
int Installation::run() const { return run_updater(base_, scratch_.path() / "console.txt"); }

std::string Installation::log() const { return read("updater.log"); }

std::string Installation::console() const { return read_file(scratch_.path() / "console.txt"); }

std::vector<std::string> messages_of(const std::string &log) {
  std::vector<std::string> lines;
  std::istringstream text(log);
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    // Only a first bar at index 23, right behind a stamp of 23 characters, is cut, and the message
    // starts at index 26. Other lines stay whole.
    size_t bar = line.find(" | ");
    lines.push_back(bar == 23 ? line.substr(bar + 3) : line);
  }
  return lines;
}

std::vector<std::string> Installation::messages() const { return messages_of(log()); }

int Installation::manager_starts(int expected) const {
  auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
  for (;;) {
    std::istringstream text(read("manager_starts.log"));
    int starts = 0;
    for (std::string line; std::getline(text, line);)
      starts += line.rfind("started", 0) == 0;
    // The log is read before the deadline is checked, so even a late call counts once. With 0
    // expected, the first count is returned without waiting.
    if (starts >= expected || std::chrono::steady_clock::now() > deadline)
      return starts;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Installation::manager_noted(const std::string &line) const {
  // Matches anywhere in the log, so "exited" finds a line that goes on with its time.
  return read("manager_starts.log").find(line) != std::string::npos;
}

std::map<std::string, std::string> Installation::files() const {
  auto files = snapshot(base_);
  files.erase("updater.log");
  files.erase(".updater_lock");
  files.erase("updater.log.1");
  files.erase("manager_starts.log");
  return files;
}

} // namespace test
