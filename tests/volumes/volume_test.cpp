// The updater on the volumes that portable installations, USB sticks and SD
// cards use: FAT32, exFAT and NTFS image files mounted through their FUSE
// drivers, which give a file a new number at a move into another folder or
// at the next mount. Runs as root, with /dev/fuse and loop devices; where
// they are missing, every test fails and says so.

#include "support/records.h"
#include "support/scratch.h"
#include "support/test_platform.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

using test::Path;
using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

struct Volume {
  const char *name;
  const char *size;  ///< of the image file
  const char *make;  ///< the command that makes the file system, the image appended
  bool loop;         ///< mounted from a loop device over the image
  const char *mount; ///< the driver, the image (or device) and the mount point appended
};

const Volume VOLUMES[] = {
    {"Fat32", "40M", "mkfs.vfat -F 32", false, "fusefat -o rw+"},
    {"ExFat", "16M", "mkfs.exfat", true, "mount.exfat-fuse"},
    {"Ntfs", "16M", "mkntfs -F -Q", false, "ntfs-3g"},
};

void PrintTo(const Volume &volume, std::ostream *out) { *out << volume.name; }

/// Why these tests cannot run here, or nothing when they can.
std::optional<std::string> missing_prerequisite() {
  if (::geteuid() != 0)
    return "the volume tests mount file systems and must run as root";
  if (!std::filesystem::exists("/dev/fuse"))
    return "/dev/fuse is missing: FUSE file systems cannot be mounted here";
  if (!std::filesystem::exists("/dev/loop-control") && !std::filesystem::exists("/dev/loop0"))
    return "no loop device is available here (/dev/loop-control is missing)";
  return std::nullopt;
}

/// Whether any process holds `file` open (a driver that has not ended yet).
bool held_open(const Path &file) {
  std::error_code ec;
  for (const auto &process : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code unreadable;
    for (const auto &fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
      std::error_code gone;
      if (std::filesystem::read_symlink(fd.path(), gone) == file)
        return true;
    }
  }
  return false;
}

/// An image file with a file system on it, mounted through its FUSE driver
/// while it lives; unmounted, and its loop device let go, at its end, even
/// when a test fails.
class MountedImage {
public:
  MountedImage(const Volume &volume, const Path &folder)
      : volume_(volume), image_(folder / "volume.img"), root_(folder / "mounted"),
        output_(folder / "commands.txt") {
    std::filesystem::create_directories(root_);
    if (!shell(std::string("truncate -s ") + volume.size + " " + image_.string()) ||
        !shell(std::string(volume.make) + " " + image_.string()))
      return;
    if (volume.loop) {
      const Path device_file = folder / "device.txt";
      if (!shell("losetup -f --show " + image_.string(), device_file))
        return;
      device_ = test::read_file(device_file);
      while (!device_.empty() && device_.back() == '\n')
        device_.pop_back();
    }
    mount();
  }
  MountedImage(const MountedImage &) = delete;
  MountedImage &operator=(const MountedImage &) = delete;
  ~MountedImage() {
    unmount();
    if (!device_.empty())
      shell("losetup -d " + device_);
  }

  const Path &root() const { return root_; }
  bool mounted() const { return mounted_; }

  /// Mounts the volume again, as after a reboot.
  void remount() {
    unmount();
    mount();
  }

private:
  /// Runs `command`, its output going to `output` or else to the
  /// commands' own record, which a failure shows.
  bool shell(const std::string &command, const Path &output = {}) {
    const std::string line =
        command + " 2>>" + output_.string() + " >>" + (output.empty() ? output_ : output).string();
    if (std::system(line.c_str()) == 0)
      return true;
    ADD_FAILURE() << volume_.name << ": `" << command << "` failed:\n" << test::read_file(output_);
    return false;
  }

  void mount() {
    const std::string source = device_.empty() ? image_.string() : device_;
    mounted_ = shell(std::string(volume_.mount) + " " + source + " " + root_.string());
  }

  void unmount() {
    if (!mounted_)
      return;
    // A manager that the updater started may still run from the volume.
    test::kill_processes_in(root_);
    if (std::system(("umount " + root_.string() + " 2>/dev/null").c_str()) != 0)
      shell("umount -l " + root_.string());
    mounted_ = false;
    // The driver writes what it holds before it ends; the next mount waits.
    const Path held = device_.empty() ? image_ : Path(device_);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (held_open(held) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
  }

  const Volume &volume_;
  Path image_, root_, output_;
  std::string device_;
  bool mounted_ = false;
};

/// An installation on a mounted volume: old files, and a package that
/// replaces them all and adds as many again in a new folder, each new file
/// as long as the old one it replaces.
struct VolumeInstallation {
  static constexpr int REPLACED = 40, ADDED = 20;
  Path base;
  std::string list;
  Files package;

  explicit VolumeInstallation(Path folder) : base(std::move(folder)) {
    std::filesystem::create_directories(base);
    // Copied by hand: FUSE drivers may not take the system's own copy.
    test::write_file(base / "norvo_manager.exe", test::read_file(test::stand_in_program()));
    for (int i = 0; i < REPLACED + ADDED; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, i < REPLACED ? "data/file%03d.dat" : "plugins/new%03d.dll",
                    i);
      if (i < REPLACED)
        test::write_file(base / name, "old " + std::string(name));
      package[name] = "new " + std::string(name);
      list += std::string(name) + "\n";
    }
  }

  void stage(const std::string &extra_entry = {}) const {
    for (const auto &[name, contents] : package)
      test::write_file(base / "files_to_update" / name, contents);
    test::write_file(base / "files_to_update/files", list + extra_entry);
    test::write_file(base / "files_to_update/version", "2.0");
  }

  /// The installation's files, the updater's log and lock and the manager's
  /// notes left out.
  Files files() const {
    Files files = test::snapshot(base);
    for (const char *own : {"updater.log", "updater.log.1", ".updater_lock", "manager_starts.log"})
      files.erase(own);
    return files;
  }

  Files updated(const Files &old) const {
    Files files = old;
    for (const auto &[name, contents] : package)
      files[name] = contents;
    files["plugins"] = "<dir>";
    return files;
  }

  Lines messages() const { return test::messages_of(test::read_file(base / "updater.log")); }

  /// What the runs wrote, for a failure: the log and the console.
  std::string records() const {
    return test::read_file(base / "updater.log") + "\n--- console:\n" +
           test::read_file(base.parent_path().parent_path() / "console.txt");
  }

  int run() const {
    return test::run_updater(base, base.parent_path().parent_path() / "console.txt");
  }

  /// Starts the updater and kills it once it has written `count` records
  /// that hold `record`. Its console is a terminal, which shows each record
  /// as it is written (any other console takes the moves in blocks), and
  /// which is watched rather than the log: reading a file while it is
  /// written is what fusefat handles worst. What it showed is added to the
  /// console's file.
  void run_and_kill_at(const std::string &record, int count) const {
    Terminal terminal;
    std::string shown;
    {
      test::Child updater(test::updater_program(), {}, base, terminal.path());
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      for (int seen = 0;
           seen < count && updater.running() && std::chrono::steady_clock::now() < deadline;) {
        if (!terminal.read_into(shown)) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        seen = 0;
        for (std::size_t at = 0; (at = shown.find(record, at)) != std::string::npos; ++at)
          ++seen;
      }
      updater.kill();
    }
    terminal.read_into(shown);
    std::ofstream(base.parent_path().parent_path() / "console.txt", std::ios::app) << shown;
  }

private:
  /// A pseudo-terminal: its other end's path, for the updater's console,
  /// and what the updater wrote there, as it comes.
  class Terminal {
  public:
    Terminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY)) {
      if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
        throw std::runtime_error("no pseudo-terminal to be had");
      path_ = ::ptsname(master_);
      // Bytes as written: no line ending turned into two.
      termios mode{};
      ::tcgetattr(master_, &mode);
      ::cfmakeraw(&mode);
      ::tcsetattr(master_, TCSANOW, &mode);
      ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    }
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;
    ~Terminal() { ::close(master_); }

    const Path &path() const { return path_; }

    /// Adds what was written since to `shown`; whether there was any.
    bool read_into(std::string &shown) const {
      char buffer[4096];
      bool any = false;
      for (ssize_t got; (got = ::read(master_, buffer, sizeof buffer)) > 0; any = true)
        shown.append(buffer, static_cast<std::size_t>(got));
      return any;
    }

  private:
    int master_;
    Path path_;
  };
};

bool logged(const Lines &lines, const std::string &part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string &line) { return line.find(part) != std::string::npos; });
}

class OnVolume : public ::testing::TestWithParam<Volume> {
protected:
  void SetUp() override {
    if (auto missing = missing_prerequisite())
      GTEST_FAIL() << *missing;
    image_.emplace(GetParam(), scratch_.path());
    if (!image_->mounted())
      GTEST_FAIL() << "the volume could not be mounted";
  }

  /// A fresh installation on the volume, a name of its own for each.
  VolumeInstallation install(const std::string &name) {
    return VolumeInstallation(image_->root() / ("Norvo Manager " + name));
  }

  test::ScratchDir scratch_;
  std::optional<MountedImage> image_;
};

// Killed partway through its moves, the volume then unmounted and mounted
// again as after a reboot (every file numbered anew): the next run finds
// every file that the update moved in, and ends wholly old or wholly new; a
// later run finishes the update.
TEST_P(OnVolume, AKilledUpdateEndsWhollyOldOrNewAfterARemount) {
  for (int killed_after : {1, 25, 59}) {
    SCOPED_TRACE("killed after " + std::to_string(killed_after) + " moves");
    const VolumeInstallation installation = install(std::to_string(killed_after));
    const Files old = installation.files();
    const Files updated = installation.updated(old);
    installation.stage();
    installation.run_and_kill_at("| " + test::record_start(records::MOVED), killed_after);
    image_->remount();

    EXPECT_EQ(installation.run(), 0);
    const Lines messages = installation.messages();
    const Files after = installation.files();
    EXPECT_TRUE(after == old || after == updated) << installation.records();
    EXPECT_FALSE(logged(messages, test::record_end(records::FOREIGN_FILE_LEFT)));
    EXPECT_FALSE(logged(messages, test::record(records::RESTORE_FAILED)));
    if (after == old) {
      image_->remount();
      EXPECT_EQ(installation.run(), 0);
    }
    EXPECT_EQ(installation.files(), updated) << installation.records();
    if (HasFailure())
      return;
  }
}

// A file of the update rewritten after the kill (the manager started by hand
// writes its settings) is no longer the update's own: it is set aside, named
// in the log, and the original goes back, so the installation ends wholly old
// with nothing lost and nothing left for a later run.
TEST_P(OnVolume, AFileRewrittenAfterAKillIsSetAsideAndTheOriginalRestored) {
  const VolumeInstallation installation = install("rewritten");
  const Files old = installation.files();
  installation.stage();
  installation.run_and_kill_at("| " + test::record_start(records::MOVED), 10);
  image_->remount();
  test::write_file(installation.base / "data/file000.dat", "the manager's own settings");

  EXPECT_EQ(installation.run(), 0);
  const Lines messages = installation.messages();
  EXPECT_TRUE(logged(messages, ".updater_set_aside/data/file000.dat")) << installation.records();
  Files after = installation.files();
  EXPECT_EQ(after[".updater_set_aside/data/file000.dat"], "the manager's own settings");
  for (auto it = after.begin(); it != after.end();)
    it = it->first.rfind(".updater_set_aside", 0) == 0 ? after.erase(it) : std::next(it);
  EXPECT_EQ(after, old) << installation.records();
}

// An update whose last file is missing fails, and is undone byte for byte;
// so it stays through a remount, and the package staged again then goes in.
TEST_P(OnVolume, AFailedUpdateIsUndoneByteForByte) {
  const VolumeInstallation installation = install("failing");
  const Files old = installation.files();
  installation.stage("missing.dll\n");
  EXPECT_EQ(installation.run(), 0);
  const Lines messages = installation.messages();
  EXPECT_TRUE(logged(messages, test::RESTORED)) << installation.records();
  EXPECT_FALSE(logged(messages, test::record_end(records::FOREIGN_FILE_LEFT)));
  image_->remount();
  EXPECT_EQ(installation.files(), old);

  installation.stage();
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.files(), installation.updated(old));
}

// A failing update killed while it is being undone, the volume mounted
// again: the next run finishes undoing it, byte for byte, and a package
// staged again then goes in.
TEST_P(OnVolume, AFailedUpdateKilledInItsRollBackIsUndoneAfterARemount) {
  const VolumeInstallation installation = install("killed in its roll-back");
  const Files old = installation.files();
  installation.stage("missing.dll\n");
  installation.run_and_kill_at(test::UPDATING_FAILED, 1);
  image_->remount();
  EXPECT_EQ(installation.run(), 0);
  const Lines messages = installation.messages();
  EXPECT_TRUE(logged(messages, test::RESTORED)) << installation.records();
  EXPECT_FALSE(logged(messages, test::record_end(records::FOREIGN_FILE_LEFT)));
  EXPECT_FALSE(logged(messages, test::record(records::RESTORE_FAILED)));
  EXPECT_EQ(installation.files(), old) << installation.records();

  installation.stage();
  EXPECT_EQ(installation.run(), 0);
  EXPECT_EQ(installation.files(), installation.updated(old));
}

// Names are compared as the volume compares them: on FAT32 and exFAT, which
// fold letter case, a listed name in another case is the installed file,
// which keeps its installed name through an update and a restore, and the
// updater's own names are refused in any case. On NTFS through ntfs-3g,
// another case is another file.
TEST_P(OnVolume, NamesAreComparedAsTheVolumeComparesThem) {
  const Path probe = image_->root() / "probe.txt";
  test::write_file(probe, "");
  const bool folds = std::filesystem::exists(image_->root() / "PROBE.TXT");
  const auto names_in = [](const Path &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
      names.insert(entry.path().filename().string());
    return names;
  };
  struct Case {
    const char *name;
    std::string list;
    Files package;
    Files expected; ///< where the volume folds letter case
    std::string record;
  };
  const Case cases[] = {
      {"a name listed in another case replaces the installed file under its name",
       "x.txt\nA.TXT\n",
       {{"x.txt", "new x"}, {"A.TXT", "new A"}},
       {{"A.txt", "new A"}, {"x.txt", "new x"}},
       "updated to"},
      {"an undone update puts the original back under its installed name",
       "a.txt\nmissing.dll\n",
       {{"a.txt", "new A"}},
       {{"A.txt", "old A"}},
       test::RESTORED},
      {"a working folder of the updater listed in another case is refused",
       ".Updater_Backup/0/7\n",
       {{".Updater_Backup/0/7", "planted"}},
       {{"A.txt", "old A"}},
       test::record(records::NAMES_WORKING_FILE)},
  };
  int number = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Path base = image_->root() / ("names " + std::to_string(++number));
    test::write_file(base / "norvo_manager.exe", test::read_file(test::stand_in_program()));
    test::write_file(base / "A.txt", "old A");
    for (const auto &[name, contents] : c.package)
      test::write_file(base / "files_to_update" / name, contents);
    test::write_file(base / "files_to_update/files", c.list);
    test::write_file(base / "files_to_update/version", "2.0");
    const Path console = scratch_.path() / "console.txt";
    EXPECT_EQ(test::run_updater(base, console), 0);
    const std::string log = test::read_file(base / "updater.log");
    EXPECT_EQ(log.find(test::record_end(records::APPEARED)), std::string::npos) << log;
    EXPECT_EQ(log.find(test::record(records::RESTORE_FAILED)), std::string::npos) << log;
    if (!folds) {
      // Another letter case is another file: the original stays as it was.
      EXPECT_EQ(test::read_file(base / "A.txt"), "old A") << log;
      continue;
    }
    EXPECT_NE(log.find(c.record), std::string::npos) << log;
    const std::set<std::string> names = names_in(base);
    for (const auto &[name, contents] : c.expected) {
      EXPECT_EQ(names.count(name), 1U) << name << "\n" << log;
      EXPECT_EQ(test::read_file(base / name), contents) << name;
    }
    EXPECT_EQ(names.count("a.txt") + names.count("A.TXT"), 0U) << log;
  }
  EXPECT_EQ(folds, std::string(GetParam().name) != "Ntfs");
}

INSTANTIATE_TEST_SUITE_P(Volumes, OnVolume, ::testing::ValuesIn(VOLUMES),
                         [](const ::testing::TestParamInfo<Volume> &volume) {
                           return std::string(volume.param.name);
                         });

} // namespace
