#pragma once

// What the tests need of the system beyond the updater's own platform layer:
// running programs and holding files so that they cannot be replaced.

#include "platform/files.h"
#include "platform/handle.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test {

using platform::Path;

/// The folder that holds the test programs, the updater and the stand-in.
Path programs_folder();

/// `bound` stretched for a slow target (32-bit Windows emulated on a kernel
/// without 32-bit support) by the whole factor in UPDATER_TEST_TIME_FACTOR,
/// which the test command sets; unchanged when it is unset.
std::chrono::milliseconds scaled(std::chrono::milliseconds bound);

/// "updater" or "updater.exe", and likewise for the stand-in manager.
Path updater_program();
Path stand_in_program();
/// A manager that needs a library that is never beside it: the system's
/// loader refuses to start it.
Path library_manager_program();

/// A program started by a test.
class Child {
public:
  /// Starts `program` with `arguments` in `folder`, its output and error
  /// streams going to `output` (appended), its input from the null device.
  /// With an empty `output`, its output goes to the null device and it
  /// starts with its standard error closed.
  Child(const Path &program, const std::vector<std::string> &arguments, const Path &folder,
        const Path &output);
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  ~Child();

  bool started() const { return handle_ != -1; }
  /// Waits for the end; returns the exit status, or -1 past the time-out.
  int wait(std::chrono::milliseconds timeout);
  /// Waits for the end however long it takes, without polling, so that the
  /// time until it returns is the program's own; returns the exit status.
  int wait();
  bool running();
  void kill();
  /// Asks the program to stop as a user or the system would, by `request`,
  /// one of `stop_requests()`; false when it could not be sent.
  bool ask_to_stop(const std::string &request);

private:
  std::intptr_t handle_ = -1; // a pid, or a process HANDLE on Windows
  int status_ = -1;
};

/// Runs the updater in `folder` and waits for it; returns its exit status.
int run_updater(const Path &folder, const Path &output);

/// Makes the file at `path` refuse to be renamed or replaced while it lives
/// (an immutable file on Linux, a file held open without sharing on Windows).
class ReplaceBlocker {
public:
  explicit ReplaceBlocker(const Path &path);
  ReplaceBlocker(const ReplaceBlocker &) = delete;
  ReplaceBlocker &operator=(const ReplaceBlocker &) = delete;
  ~ReplaceBlocker();
  /// Whether the system lets the test make the fault at all.
  bool active() const { return active_; }
  /// Lets the file be replaced again.
  void release();

private:
  Path path_;
  platform::SystemHandle handle_;
  bool active_ = false;
};

/// Holds the file or folder at `path` open as another program may for a
/// moment (a scanner, an Explorer window, a program whose current folder it
/// is): on Windows, where nothing else holds a file, sharing it with no
/// other opener (`Sharing::none`), or with readers and writers but not with
/// a rename or removal (`Sharing::read_write`). Until released.
class HeldOpen {
public:
  enum class Sharing { none, read_write };
  HeldOpen(const Path &path, Sharing sharing);
  HeldOpen(const HeldOpen &) = delete;
  HeldOpen &operator=(const HeldOpen &) = delete;
  ~HeldOpen();
  /// Whether the system lets the test make the fault at all.
  bool active() const { return handle_.valid(); }
  void release();

private:
  platform::SystemHandle handle_;
};

/// Makes `folder` (an empty one) a small file system of its own that is full:
/// a file there opens, and no write to it finds space. Undone at the end.
class FullVolume {
public:
  explicit FullVolume(const Path &folder);
  FullVolume(const FullVolume &) = delete;
  FullVolume &operator=(const FullVolume &) = delete;
  ~FullVolume();
  /// Whether the system lets the test make the fault at all.
  bool active() const { return active_; }

private:
  Path folder_;
  bool active_ = false;
};

/// Makes `folder` (an empty one) a small, empty file system of its own while
/// it lives, numbering its files from the start as any new one does: two of
/// them give their first files one number. Undone at the end; never made on
/// Windows.
class SmallVolume {
public:
  explicit SmallVolume(const Path &folder);
  SmallVolume(const SmallVolume &) = delete;
  SmallVolume &operator=(const SmallVolume &) = delete;
  ~SmallVolume();
  /// Whether the system lets the test make it at all.
  bool active() const { return active_; }

private:
  Path folder_;
  bool active_ = false;
};

/// The number that the file at `path` has on its volume; nothing where the
/// system has none to tell (Windows, here).
std::optional<std::uint64_t> file_number(const Path &path);

/// A program to start and its arguments.
struct Command {
  Path program;
  std::vector<std::string> arguments;
};

/// The updater, started so that it may not open another user's files: on
/// POSIX as root, root without the capabilities that pass over permissions;
/// otherwise the updater itself.
Command unprivileged_updater();

/// Makes the file at `path` one that the updater started as
/// `unprivileged_updater` gives cannot open at all, as another user's file
/// of mode 0600 (another user's on POSIX as root, mode 0 otherwise; held open
/// without sharing on Windows). Undone at the end.
class UnopenableFile {
public:
  explicit UnopenableFile(const Path &path);
  UnopenableFile(const UnopenableFile &) = delete;
  UnopenableFile &operator=(const UnopenableFile &) = delete;
  ~UnopenableFile();
  /// Whether the system lets the test make the fault at all.
  bool active() const { return active_; }

private:
  Path path_;
  platform::SystemHandle handle_;
  bool active_ = false;
};

/// Makes the file at `path` one that the updater started as
/// `unprivileged_updater` gives opens for reading alone, as another user's
/// file of mode 0644 (another user's on POSIX as root, mode 0444 otherwise;
/// the read-only attribute on Windows). Undone at the end.
class WriteProtectedFile {
public:
  explicit WriteProtectedFile(const Path &path);
  WriteProtectedFile(const WriteProtectedFile &) = delete;
  WriteProtectedFile &operator=(const WriteProtectedFile &) = delete;
  ~WriteProtectedFile();
  /// Whether the system lets the test make the fault at all.
  bool active() const { return active_; }

private:
  Path path_;
  bool active_ = false;
};

/// Makes `folder` read-only in place, as a read-only mount of it would be:
/// nothing in it can be made, changed or removed, while what is there opens
/// for reading. Undone at the end.
class ReadOnlyFolder {
public:
  explicit ReadOnlyFolder(const Path &folder);
  ReadOnlyFolder(const ReadOnlyFolder &) = delete;
  ReadOnlyFolder &operator=(const ReadOnlyFolder &) = delete;
  ~ReadOnlyFolder();
  /// Whether the system lets the test make the fault at all.
  bool active() const { return active_; }

private:
  Path folder_;
  bool active_ = false;
};

/// Mounts the folder `source` at `target` (an empty folder) while it lives:
/// a second way to a folder that may lie anywhere, as an administrator's bind
/// mount makes one. Undone at the end; never made on Windows.
class BindMount {
public:
  BindMount(const Path &source, const Path &target);
  BindMount(const BindMount &) = delete;
  BindMount &operator=(const BindMount &) = delete;
  ~BindMount();
  /// Whether the system lets the test make it at all.
  bool active() const { return active_; }
  /// Where the run may have taken the mount point, with a folder that holds
  /// it: it is unmounted there too.
  void may_move_to(const Path &place) { moved_to_ = place; }

private:
  Path target_;
  Path moved_to_;
  bool active_ = false;
};

/// Writes a file at `path` (absolute) whatever its name, one that Windows
/// reads as a device (`com1.log`) included: through the verbatim form
/// (`\\?\`) on Windows. False when the system makes no such file.
bool write_verbatim(const Path &path, const std::string &contents);

/// Ends every process whose executable lies in `folder` or below it.
void kill_processes_in(const Path &folder);

/// Sets an environment variable for this process and the programs it starts.
void set_environment(const std::string &name, const std::string &value);

/// Makes a link to the folder `target` (absolute) at `link`: a junction on
/// Windows, a symbolic link elsewhere. False where the system makes none
/// (Wine takes no junction).
bool make_folder_link(const Path &link, const Path &target);

/// Makes a FIFO at `path`; false where the system has none in its folders.
bool make_fifo(const Path &path);

/// Makes a character device at `path` that swallows what is written to it,
/// as the null device does; false where none can be made (not root, or no
/// devices in this system's folders).
bool make_null_device(const Path &path);

/// A pipe whose writing end every program started from here inherits, as a
/// caller that waits for the output of what it starts would hand it on.
class InheritedPipe {
public:
  InheritedPipe();
  InheritedPipe(const InheritedPipe &) = delete;
  InheritedPipe &operator=(const InheritedPipe &) = delete;
  ~InheritedPipe();
  /// Whether the system lets the test make such a pipe.
  bool active() const { return reader_.valid(); }
  /// Closes this process's writing end; the programs started keep theirs.
  void close_writer();
  /// Closes the reading end: a write to the pipe then finds no reader.
  void close_reader();
  /// A path that opens the writing end, for a program's output (POSIX).
  Path writer_path() const;
  /// Whether the reader sees the end: no process holds a writing end any more.
  bool writers_gone() const;

private:
  platform::SystemHandle reader_;
  platform::SystemHandle writer_;
};

/// Locks the file at `path` as a program that knows nothing of the folder's
/// lock would (an older updater): the file alone, until the object goes.
class FileOnlyLock {
public:
  explicit FileOnlyLock(const Path &path);
  FileOnlyLock(const FileOnlyLock &) = delete;
  FileOnlyLock &operator=(const FileOnlyLock &) = delete;
  ~FileOnlyLock();
  /// Whether the lock is held.
  bool active() const { return active_; }

private:
  platform::SystemHandle handle_;
  bool active_ = false;
};

/// Makes the files that this process and the programs it starts create
/// readable by their owner alone (a umask of 077) until the object goes;
/// inactive on Windows, where a new file takes its folder's permissions.
class StrictCreationMask {
public:
  StrictCreationMask();
  StrictCreationMask(const StrictCreationMask &) = delete;
  StrictCreationMask &operator=(const StrictCreationMask &) = delete;
  ~StrictCreationMask(); // NOLINT(performance-trivially-destructible): POSIX restores the mask
  bool active() const { return active_; }

private:
  unsigned previous_ = 0;
  bool active_ = false;
};

/// Whether this is a Windows build (running natively or under Wine).
bool on_windows();

/// The cause that the last failed system call left to this thread beside
/// `errno`: the thread's last error on Windows; nothing (0) on POSIX, where
/// `errno` is the only one. `set_system_last_error` sets it.
unsigned long system_last_error();
void set_system_last_error(unsigned long code);

/// The requests to stop that a test can send a program, named as its log
/// names them: "SIGTERM" and "SIGINT" on POSIX; "Ctrl+Break" to the program's
/// own process group on Windows. `Child::ask_to_stop` sends "SIGHUP" too on
/// POSIX.
std::vector<std::string> stop_requests();

/// Has the programs started from here ignore SIGHUP, as `nohup` has them,
/// until the object goes; inactive on Windows, which has no such signal.
class HangupIgnored {
public:
  HangupIgnored();
  HangupIgnored(const HangupIgnored &) = delete;
  HangupIgnored &operator=(const HangupIgnored &) = delete;
  ~HangupIgnored(); // NOLINT(performance-trivially-destructible): POSIX restores the handler
  bool active() const { return active_; }

private:
  void (*previous_)(int) = nullptr;
  bool active_ = false;
};

/// A pipe that nobody reads, at `path()`: a program whose output goes there
/// finds it full after a few KiB. The test may read it itself, as slowly as
/// it likes (`take`).
class UnreadPipe {
public:
  explicit UnreadPipe(const Path &folder);
  UnreadPipe(const UnreadPipe &) = delete;
  UnreadPipe &operator=(const UnreadPipe &) = delete;
  ~UnreadPipe();
  /// Whether the system lets the test make such a pipe.
  bool active() const { return reader_.valid(); }
  /// The name that a `Child` takes as its output.
  const Path &path() const { return path_; }
  /// Reads up to `most` of the bytes that wait in the pipe, without waiting
  /// for more; empty when none wait.
  std::string take(std::size_t most);

private:
  Path path_;
  platform::SystemHandle reader_;
};

} // namespace test
