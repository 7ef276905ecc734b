#pragma once

#include "support/test_platform.h"

#include <map>
#include <string>
#include <vector>

namespace test {

/// A fresh folder for one test, removed with everything in it at the end.
class ScratchDir {
public:
  ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  ~ScratchDir();
  const Path &path() const { return path_; }

private:
  Path path_;
};

/// Runs with the working directory in `folder`, as the updater does; the
/// test's own is back at the end.
class WorkingDirectory {
public:
  explicit WorkingDirectory(const Path &folder);
  WorkingDirectory(const WorkingDirectory &) = delete;
  WorkingDirectory &operator=(const WorkingDirectory &) = delete;
  ~WorkingDirectory();

private:
  Path before_;
};

/// Writes a file, making the folders above it; throws when it cannot.
void write_file(const Path &path, const std::string &contents);
/// A file's contents; empty when it cannot be read.
std::string read_file(const Path &path);

/// Every file below `root` with its contents, by path relative to `root`
/// (with "/" between steps); folders appear with the contents "<dir>".
std::map<std::string, std::string> snapshot(const Path &root);

/// The lines of a log's text with their time stamps cut off.
std::vector<std::string> messages_of(const std::string &log);

/// Copies the stand-in manager into `base` as "norvo_manager.exe".
void install_manager(const Path &base);

/// When the stand-in manager installed in `base` noted `word` ("started",
/// "exited"), in nanoseconds since the epoch, in the order noted.
std::vector<long long> manager_notes(const Path &base, const std::string &word);

/// A scratch installation: the updater runs in `base`, its console output
/// goes to a file beside it.
class Installation {
public:
  Installation();
  /// Ends whatever still runs from the installation, then removes it.
  ~Installation();
  const Path &base() const { return base_; }
  Path at(const std::string &relative) const;
  void write(const std::string &relative, const std::string &contents) const;
  std::string read(const std::string &relative) const;
  bool has(const std::string &relative) const;
  /// Copies the stand-in manager in as "norvo_manager.exe".
  void install_manager() const;
  /// Stages a package: the list and version files and the new files.
  void stage(const std::string &list, const std::string &version,
             const std::map<std::string, std::string> &files) const;
  /// Installs the stand-in manager and the reboot marker, and stages a
  /// package of `count` files in `folders` folders ("dir<i % folders>/file<i>.dat"),
  /// every other one replacing an installed file. Returns the installation's
  /// files as the update leaves them.
  std::map<std::string, std::string> stage_large_update(int count, int folders,
                                                        const std::string &version) const;
  /// Runs the updater; returns its exit status.
  int run() const;
  /// The log file's text, and the console's.
  std::string log() const;
  std::string console() const;
  /// The lines of the log with their time stamps cut off.
  std::vector<std::string> messages() const;
  /// How often the stand-in manager installed here was started, once that
  /// is `expected` or a few seconds have passed (a started manager notes
  /// its start a moment after the updater has ended).
  int manager_starts(int expected) const;
  /// Whether the stand-in noted `line` ("write failed", "exited").
  bool manager_noted(const std::string &line) const;
  /// The installation's files but for the updater's logs and lock file, and
  /// the stand-in's log.
  std::map<std::string, std::string> files() const;

private:
  ScratchDir scratch_;
  Path base_;
};

} // namespace test
