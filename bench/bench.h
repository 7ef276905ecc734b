#pragma once

// What the sections of the benchmark share: its options, the table of
// figures, timing and statistics, and the installations that it stages
// (through the tests' harness, which starts the programs and writes files).

#include "support/records.h"
#include "support/scratch.h"
#include "support/test_platform.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int rounds = 5;
  int downtime_runs = 7;
  int idle_runs = 50;
  int extra_processes = 300;
  int files = 10000;
  int folders = 100;
  int deep_levels = 1990;
  int deep_rounds = 3;
  int wine_files = 1000;
  fs::path tree_source; // none: the first /usr/lib/python3.* there is
  int tree_files = 31115;
  int tree_rounds = 3;
  bool tree_trace = false; // the tree's server requests under wine64, by kind
  std::string only;        // one section, or all when empty
  fs::path scratch;
  fs::path windows_build; // the x64 Windows build's programs; none: no Wine section
};

/// One line of the printed table.
struct Row {
  std::string figure;
  std::string measured;
  std::string goal;
  std::string result; // PASS, MISS, or empty for a figure without a goal
};
using Rows = std::vector<Row>;

// The sections, each adding its figures to the table.
void bench_large_update(const Options &options, Rows &rows);
void bench_calls(const Options &options, Rows &rows);
void bench_wine(const Options &options, Rows &rows);
void bench_deep_entry(const Options &options, Rows &rows);
void bench_downtime(const Options &options, Rows &rows);
void bench_missing_list(const Options &options, Rows &rows);
void bench_idle_run(const Options &options, Rows &rows);
void bench_memory(const Options &options, Rows &rows);
void bench_scan(const Options &options, Rows &rows);
void bench_tree(const Options &options, Rows &rows);

/// The least that moving `from` to `to` takes where the file at `to` goes
/// for good: an unlink of the original, if any, and a rename.
bool bare_move(const fs::path &from, const fs::path &to);

/// The bare moves of a staged package in `base` (`bare_move` for each entry),
/// as the calls section counts them in a process of their own; 0 when all
/// moved.
int bare_renames(const fs::path &base);

/// The bare moves of a staged package in `base` that the tree section sets
/// against the updater: each entry's missing folders made, then one rename;
/// 0 when all moved.
int bare_tree_renames(const fs::path &base);

/// The record of the update that every section stages.
inline const std::string UPDATED_LINE = test::updated_to("9.9");

[[noreturn]] inline void fail(const std::string &what) { throw std::runtime_error(what); }

double ms(Clock::duration duration);
double median(std::vector<double> values);
double maximum(const std::vector<double> &values);
std::string fixed(double value, int decimals = 1);
std::string list_of(const std::vector<double> &values, int decimals = 1);
std::string verdict(bool pass);
void progress(const std::string &text);

/// Lets the writes of the section before reach the disk, so that their
/// write-back does not slow the next one.
void settle();

/// Where a timed updater run's error stream goes.
enum class ErrorStream { null, read_pipe };

/// Runs the updater in `folder`, timed from its start to its end (its error
/// stream read to its end first, when it goes to a pipe); fails unless it
/// ends with status 0.
double timed_updater_run(const fs::path &folder, ErrorStream error_stream = ErrorStream::null);

/// Reads what a started program writes to a FIFO until every writer is gone.
/// Made before the program starts, which opens `path()` as its output.
class FifoReader {
public:
  explicit FifoReader(const fs::path &path);
  FifoReader(const FifoReader &) = delete;
  FifoReader &operator=(const FifoReader &) = delete;
  ~FifoReader();
  const fs::path &path() const { return path_; }
  /// Hands each line read (without its end) to `line`, until the end.
  template <typename Line> void read_lines(Line line) {
    std::string pending;
    while (read_more(pending))
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        line(std::string_view(pending.data(), end));
        pending.erase(0, end + 1);
      }
  }

private:
  /// Appends what comes next; false at the end.
  bool read_more(std::string &pending);

  fs::path path_;
  int fd_ = -1;
};

/// A program found on the PATH, as a shell would.
fs::path on_path(const std::string &name);

/// wine64, in a session started for the programs run in `folder`: a
/// wineserver that outlives them by a minute, Wine's own services up, and
/// WINEDEBUG set to -all. With a `server_trace`, a new server that writes
/// every request that it serves to that file.
fs::path start_wine_session(const fs::path &folder, const fs::path &server_trace = {});

/// Ends the Wine session, and waits until its server is gone.
void stop_wine_session();

/// The requests that the threads of the process with the Unix id `pid`
/// made of the Wine server, by name, in the order served: read from the
/// trace of a session started with one.
std::vector<std::string> server_requests_of(const fs::path &trace, long pid);

/// Whether the Wine server's request `name` opens a file or folder: every
/// API that opens (CreateFileW, NtCreateFile, MoveFileExW, ...) ends in one.
bool is_open_request(std::string_view name);

/// The Unix id of this process's one child (a program that wine64 runs):
/// the server and Wine's services are not children of it.
long only_child();

/// Waits until the stand-in manager in `base` noted `word` `count` times;
/// gives the times of its notes.
std::vector<long long> wait_for_notes(const fs::path &base, const std::string &word,
                                      std::size_t count);

/// The order of a large update's list: folder by folder, or each entry in
/// another folder than the one before it (`dir{i % folders}/file{i}`), as a
/// list written from a set or sorted by file name comes.
enum class ListOrder { grouped, interleaved };

/// The name of `order` in the printed figures.
const char *name_of(ListOrder order);

/// An installation with its manager and a staged package of `files` files
/// in `folders` folders, every second one replacing an installed file,
/// listed in `order`. Returns the list's entries.
std::vector<std::string> stage_large_update(const fs::path &base, const Options &options,
                                            ListOrder order = ListOrder::grouped);

/// Removes an installation once the manager that the updater started is gone.
void remove_installation(const fs::path &base, std::size_t manager_runs);

/// The updater's peak resident memory in KiB in one run in `folder`, read
/// from its VmHWM at its exit; -1 when the system does not allow that.
long updater_peak_memory_kib(const fs::path &folder);

} // namespace bench
