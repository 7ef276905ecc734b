/*
 * Gives the tests a Linux setting for an updater: child programs to start, signal and wait for,
 * and files, pipes, locks and mounts that get in its way. Most helpers set up an obstacle in the
 * constructor and undo it in the destructor, so the object must outlive the program it is meant to
 * hinder. Where a step may be refused, as mounting is without root, active_ stays false instead of
 * an error being thrown. Child is the centre: run_updater builds on it, and running, wait and kill
 * share handle_ and status_, where -1 stands for no process and no exit status yet.
 */
#include "support/test_platform.h"

#include "platform/process.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

extern char **environ;

namespace test {

// Reads the link of the running executable, so the result does not depend on the current folder;
// the programs below must lie beside the test program.
Path programs_folder() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }
Path updater_program() { return programs_folder() / "updater"; }
Path stand_in_program() { return programs_folder() / "stand_in_manager"; }
Path library_manager_program() { return programs_folder() / "library_manager"; }
bool on_windows() { return false; }
unsigned long system_last_error() { return 0; }
void set_system_last_error(unsigned long) {}
bool make_fifo(const Path &path) { return ::mkfifo(path.c_str(), 0600) == 0; }

FileOnlyLock::FileOnlyLock(const Path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  handle_.reset(fd);
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting. The lock lasts as long as
  // this descriptor stays open.
  active_ = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

FileOnlyLock::~FileOnlyLock() = default;

// The mask belongs to the whole process and passes to children: a file asked for with 0644 comes
// out as 0600.
StrictCreationMask::StrictCreationMask() : previous_(::umask(077)), active_(true) {}

StrictCreationMask::~StrictCreationMask() { ::umask(static_cast<mode_t>(previous_)); }

bool make_folder_link(const Path &link, const Path &target) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

bool make_null_device(const Path &path) {
  return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
}

InheritedPipe::InheritedPipe() {
  int ends[2];
  if (::pipe(ends) != 0)
    return;
  reader_.reset(ends[0]);
  writer_.reset(ends[1]);
  // Only the reader is the test's own; the writer goes to every child.
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
}

InheritedPipe::~InheritedPipe() = default;

// The test's own writer counts too, so writers_gone() cannot become true before this is called.
void InheritedPipe::close_writer() { writer_.reset(); }

void InheritedPipe::close_reader() { reader_.reset(); }

// The number is resolved in the process that opens the path. A child inherits the writer under the
// same number, so "/dev/fd/7" means the same pipe there.
Path InheritedPipe::writer_path() const { return "/dev/fd/" + std::to_string(writer_.get()); }

// A waiting byte is consumed by this check and gives false.
bool InheritedPipe::writers_gone() const {
  char byte;
  // The end of the pipe, not "nothing yet" (EAGAIN), which a writer still holds.
  return ::read(static_cast<int>(reader_.get()), &byte, 1) == 0;
}

Child::Child(const Path &program, const std::vector<std::string> &arguments, const Path &folder,
             const Path &output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                   output.empty() ? "/dev/null" : output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Without an output the child starts with standard error closed, not sent to the null device.
  if (output.empty())
    posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
  else
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // The actions run in the order added, so a relative output path is opened from the test's own
  // folder, before this change of folder.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char *> argv;
  argv.reserve(words.size() + 1);
  // argv points into the strings of words, which must stay unchanged until the spawn is done.
  for (std::string &word : words)
    argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
    handle_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (handle_ != -1 && running())
    kill();
}

// Polls, since waitpid has no timeout of its own. After -1 for a timeout the child still runs and
// may be waited for again.
int Child::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

// A child can be reaped only once, so its result is kept in status_ and later calls return that.
// Death by a signal gives 128 plus its number: SIGKILL, 9, gives 137.
int Child::wait() {
  if (handle_ == -1 || status_ != -1)
    return status_;
  int status = 0;
  if (waitpid(static_cast<pid_t>(handle_), &status, 0) == static_cast<pid_t>(handle_))
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

// Not a mere query: it reaps a child that has ended and records its status. With WNOHANG, waitpid
// returns 0 while the child still runs.
bool Child::running() {
  if (handle_ == -1 || status_ != -1)
    return false;
  int status = 0;
  if (waitpid(static_cast<pid_t>(handle_), &status, WNOHANG) == 0)
    return true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

// A child that running() reports as alive has not been reaped, so its process number cannot have
// passed to another program before the signal is sent.
void Child::kill() {
  if (!running())
    return;
  ::kill(static_cast<pid_t>(handle_), SIGKILL);
  int status = 0;
  waitpid(static_cast<pid_t>(handle_), &status, 0);
  status_ = 128 + SIGKILL;
}

std::vector<std::string> stop_requests() { return {"SIGTERM", "SIGINT"}; }

// True means the signal was sent, not that the child has stopped. A name other than SIGINT or
// SIGHUP sends SIGTERM.
bool Child::ask_to_stop(const std::string &request) {
  if (!running())
    return false;
  const int signal_number = request == "SIGINT" ? SIGINT : request == "SIGHUP" ? SIGHUP : SIGTERM;
  return ::kill(static_cast<pid_t>(handle_), signal_number) == 0;
}

HangupIgnored::HangupIgnored() {
  // A spawned program keeps what its starter ignores.
  previous_ = ::signal(SIGHUP, SIG_IGN);
  active_ = previous_ != SIG_ERR;
}

HangupIgnored::~HangupIgnored() {
  if (active_)
    ::signal(SIGHUP, previous_);
}

UnreadPipe::UnreadPipe(const Path &folder) : path_(folder / "unread.fifo") {
  if (::mkfifo(path_.c_str(), 0600) != 0)
    return;
  // Held open for reading, never read: a writer may open it, and fills it.
  reader_.reset(::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
}

// Never blocks: an empty pipe makes read fail, which gives an empty string. As the reader is
// opened for writing too, the end of the pipe is never seen.
std::string UnreadPipe::take(std::size_t most) {
  std::string bytes(most, '\0');
  const ssize_t taken = ::read(static_cast<int>(reader_.get()), bytes.data(), most);
  bytes.resize(taken > 0 ? static_cast<std::size_t>(taken) : 0);
  return bytes;
}

UnreadPipe::~UnreadPipe() {
  reader_.reset();
  ::unlink(path_.c_str());
}

int run_updater(const Path &folder, const Path &output) {
  Child updater(updater_program(), {}, folder, output);
  // On a timeout this returns -1, and the destructor of the local Child then kills the updater.
  return updater.wait(scaled(std::chrono::seconds(60)));
}

// Nothing holds a file here: an open never keeps another from its way.
HeldOpen::HeldOpen(const Path &, Sharing) {}
HeldOpen::~HeldOpen() = default;
void HeldOpen::release() {}

ReplaceBlocker::ReplaceBlocker(const Path &path) : path_(path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  if (fd < 0 || ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    if (fd >= 0)
      close(fd);
    return;
  }
  // The flags are read first and written back with one bit added, so the file's other attributes
  // survive. An immutable file can be neither renamed, replaced nor deleted, even by root.
  flags |= FS_IMMUTABLE_FL;
  active_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  handle_.reset(fd);
}

ReplaceBlocker::~ReplaceBlocker() { release(); }

// The flag is stored with the file and outlasts the descriptor, so it must be cleared before the
// handle is closed. A second call finds no handle and does nothing.
void ReplaceBlocker::release() {
  if (!handle_)
    return;
  const int fd = static_cast<int>(handle_.get());
  int flags = 0;
  if (active_ && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  handle_.reset();
}

FullVolume::FullVolume(const Path &folder) : folder_(folder) {
  // Mounting takes root, or at least CAP_SYS_ADMIN.
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
    return;
  // Set as soon as the mount stands, so the destructor unmounts it however the constructor
  // returns.
  active_ = true;
  int fd = open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  const std::string block(4096, 'f');
  // Writes until the volume refuses more; 64k has room for at most 16 blocks of 4096 bytes.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // Single bytes then use up any remainder too small for a block.
  while (::write(fd, block.data(), 1) > 0) {
  }
  close(fd);
}

SmallVolume::SmallVolume(const Path &folder) : folder_(folder) {
  // Mounting takes root, or at least CAP_SYS_ADMIN.
  active_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m") == 0;
}

SmallVolume::~SmallVolume() {
  // MNT_DETACH takes the mount out of the tree even while a file in it is still open.
  if (active_)
    ::umount2(folder_.c_str(), MNT_DETACH);
}

// The number is unique only within one file system, and a symbolic link gives that of its target.
std::optional<std::uint64_t> file_number(const Path &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

FullVolume::~FullVolume() {
  if (active_)
    ::umount2(folder_.c_str(), MNT_DETACH);
}

Command unprivileged_updater() {
  if (::geteuid() != 0)
    return {updater_program(), {}};
  // Root still, so that the installation's own files are its own; but
  // without the capabilities that open any file whatever its permissions.
  const std::string without = "-dac_override,-dac_read_search";
  // When root executes a program, it regains capabilities from the bounding and inheritable sets,
  // so both must lack these two.
  return {"/usr/bin/setpriv",
          {"--bounding-set=" + without, "--inh-caps=" + without, "--", updater_program().string()}};
}

// Under root the test itself can still open the file; only a program started through
// unprivileged_updater() is kept out.
UnopenableFile::UnopenableFile(const Path &path) : path_(path) {
  // Root opens any file but for another user's, once its capabilities are
  // dropped; any other user opens no file of mode 0.
  if (::geteuid() == 0)
    active_ = ::chown(path.c_str(), 65534, 65534) == 0 && ::chmod(path.c_str(), 0600) == 0 &&
              ::access("/usr/bin/setpriv", X_OK) == 0;
  else
    active_ = ::chmod(path.c_str(), 0) == 0;
}

// The earlier owner and mode are not saved: the file ends with mode 0644, and under root belongs
// to root.
UnopenableFile::~UnopenableFile() {
  if (::geteuid() == 0)
    ::chown(path_.c_str(), 0, 0);
  ::chmod(path_.c_str(), 0644);
}

WriteProtectedFile::WriteProtectedFile(const Path &path) : path_(path) {
  // Root writes to any file but for another user's, once its capabilities
  // are dropped; any other user writes to no file of mode 0444.
  if (::geteuid() == 0)
    active_ = ::chown(path.c_str(), 65534, 65534) == 0 && ::chmod(path.c_str(), 0644) == 0 &&
              ::access("/usr/bin/setpriv", X_OK) == 0;
  else
    active_ = ::chmod(path.c_str(), 0444) == 0;
}

WriteProtectedFile::~WriteProtectedFile() {
  if (::geteuid() == 0)
    ::chown(path_.c_str(), 0, 0);
  ::chmod(path_.c_str(), 0644);
}

ReadOnlyFolder::ReadOnlyFolder(const Path &folder) : folder_(folder) {
  // A read-only bind mount of the folder on itself; it takes root.
  if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return;
  // The first bind ignores MS_RDONLY, so a remount has to add it. If that fails, the writable bind
  // is removed again.
  if (::mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    ::umount2(folder.c_str(), MNT_DETACH);
    return;
  }
  active_ = true;
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (active_)
    ::umount2(folder_.c_str(), MNT_DETACH);
}

BindMount::BindMount(const Path &source, const Path &target) : target_(target) {
  // It takes root, or at least CAP_SYS_ADMIN.
  active_ = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// A mount moves along when a folder above it is renamed, and target_ then no longer leads to it;
// moved_to_, if set, is tried next.
BindMount::~BindMount() {
  if (active_ && ::umount2(target_.c_str(), MNT_DETACH) != 0 && !moved_to_.empty())
    ::umount2(moved_to_.c_str(), MNT_DETACH);
}

// A partial write counts as failure, as does an error reported by close. Empty contents leave an
// empty file and give true.
bool write_verbatim(const Path &path, const std::string &contents) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  const bool written =
      ::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  return ::close(fd) == 0 && written;
}

void kill_processes_in(const Path &folder) {
  // The closing slash keeps neighbours out: "/tmp/a/" matches "/tmp/a/updater" but not
  // "/tmp/ab/updater".
  const std::string prefix = folder.string() + "/";
  for (const platform::ProcessInfo &process : platform::list_processes())
    if (process.executable.string().rfind(prefix, 0) == 0)
      ::kill(static_cast<pid_t>(process.pid), SIGKILL);
}

// Replaces an existing value. Child passes environ on, so programs started afterwards see the
// change and those already running do not.
void set_environment(const std::string &name, const std::string &value) {
  setenv(name.c_str(), value.c_str(), 1);
}

} // namespace test
