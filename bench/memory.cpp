// The peak memory of a large update, beyond that of a run without a package,
// and where it goes.

#include "bench.h"

#include <unistd.h>

#include "journal.h"
#include "package.h"
#include "update_plan.h"
#include "update_transaction.h"

#include <malloc.h>

namespace bench {

namespace {

// The memory that each entry of a large update takes at the run's peak,
// beyond what a run without a package takes: far within a 32-bit process for
// the longest list that is read (1,000,000 entries).
constexpr int MEMORY_ENTRIES = 200000;
constexpr int MEMORY_FOLDERS = 1000;
constexpr double MAX_BYTES_PER_ENTRY = 150;

/// Entry `number` of the large update: "dir{number % 1000}/sub/file_{number}.dat".
std::string memory_entry(int number) {
  return "dir" + std::to_string(number % MEMORY_FOLDERS) + "/sub/file_" + std::to_string(number) +
         ".dat";
}

/// An installation with its manager and a staged package of the large
/// update, every source there and every second file replacing an installed
/// one, listed in `order`. Gives the list's text.
std::string stage_memory_update(const fs::path &base, ListOrder order) {
  const fs::path package = base / "files_to_update";
  fs::create_directories(package);
  test::install_manager(base);
  for (int folder = 0; folder < MEMORY_FOLDERS; ++folder) {
    const std::string name = "dir" + std::to_string(folder) + "/sub";
    fs::create_directories(base / name);
    fs::create_directories(package / name);
  }
  std::string list;
  const auto add = [&](int number) {
    const std::string entry = memory_entry(number);
    test::write_file(package / entry, "new " + std::to_string(number));
    if (number % 2 == 0)
      test::write_file(base / entry, "old " + std::to_string(number));
    list += entry + "\r\n";
  };
  if (order == ListOrder::interleaved)
    for (int number = 0; number < MEMORY_ENTRIES; ++number)
      add(number);
  else
    for (int folder = 0; folder < MEMORY_FOLDERS; ++folder)
      for (int number = folder; number < MEMORY_ENTRIES; number += MEMORY_FOLDERS)
        add(number);
  test::write_file(package / "files", list);
  test::write_file(package / "version", "9.9");
  ::sync();
  return list;
}

/// The bytes that the heap of this process has handed out, large blocks
/// (mapped on their own) too.
double heap_in_use() {
  const struct mallinfo2 heap = ::mallinfo2();
  return static_cast<double>(heap.uordblks + heap.hblkhd);
}

/// Where the memory of each entry goes at the updater's peak, after its last
/// move, measured in this process over the staged update in `base`, whose
/// list is `list`: the same library calls that the updater makes, and the
/// paths that its undo keeps for each moved entry, made as the transaction
/// makes them. The room in the undo's report is reserved and never written
/// unless the undo tells something, so it is not resident. Gives the bytes
/// per entry that they explain.
double add_cost_table(const fs::path &base, const std::string &list, Rows &rows) {
  const double count = MEMORY_ENTRIES;
  double explained = 0;
  const auto row = [&](const std::string &what, double bytes) {
    explained += bytes / count;
    rows.push_back({"  " + what, fixed(bytes / count, 0) + " bytes", "", ""});
  };
  const auto folder = platform::real_base_folder(base);
  double before = heap_in_use();
  std::string text = list;
  const double text_bytes = heap_in_use() - before;
  ListEntries listed(std::move(text));
  const UpdatePlan plan =
      plan_update(*folder, PACKAGE_FOLDER_NAME, std::move(listed), platform::TextEncoding::native,
                  platform::running_image_identity());
  const double plan_bytes = heap_in_use() - before;
  row("the list's text, kept once as the moves' text", text_bytes);
  row("the moves: identities and each move's record", plan_bytes - text_bytes);
  Journal journal;
  journal.moves = plan.moves;
  before = heap_in_use();
  const std::string open_text = journal_text(journal);
  row("the journal's text, kept for the undo and written again in place", heap_in_use() - before);
  // The undo's paths of each moved entry: where it goes, where it came
  // from, and for a replaced file where its original is kept; the folders
  // that it makes are none here.
  before = heap_in_use();
  struct UndoPaths {
    platform::Path destination, source, kept;
    std::vector<platform::Path> made_folders;
  };
  std::vector<UndoPaths> undo_paths;
  undo_paths.reserve(journal.moves.size());
  for (std::size_t index = 0; index < journal.moves.size(); ++index) {
    const JournalMove &move = journal.moves[index];
    UndoPaths &undo = undo_paths.emplace_back();
    undo.destination = relative_path_of(journal.moves.entry(move), platform::TextEncoding::native);
    undo.source = platform::Path(PACKAGE_FOLDER_NAME) / undo.destination;
    if (move.replaces)
      undo.kept = kept_original_path(journal, index);
  }
  row("the undo's paths of each moved entry", heap_in_use() - before);
  return explained;
}

} // namespace

void bench_memory(const Options &options, Rows &rows) {
  settle();
  progress("== the peak memory of an update of " + std::to_string(MEMORY_ENTRIES) + " files in " +
           std::to_string(MEMORY_FOLDERS) + " folders, half of them replacing installed ones");
  const fs::path idle = options.scratch / "memory-idle";
  fs::create_directories(idle);
  test::install_manager(idle);
  const long idle_peak = updater_peak_memory_kib(idle);
  wait_for_notes(idle, "exited", 1);
  remove_installation(idle, 0);
  for (const ListOrder order : {ListOrder::grouped, ListOrder::interleaved}) {
    const fs::path base = options.scratch / "memory";
    const std::string list = stage_memory_update(base, order);
    Rows table;
    const double explained = order == ListOrder::grouped ? add_cost_table(base, list, table) : 0;
    const long peak = updater_peak_memory_kib(base);
    if (peak < 0 || idle_peak < 0)
      fail("cannot read the updater's peak memory (is ptrace allowed?)");
    if (test::read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
      fail("the updater did not complete the update in " + base.string());
    remove_installation(base, 1);
    const double per_entry = static_cast<double>(peak - idle_peak) * 1024 / MEMORY_ENTRIES;
    progress(std::string("   ") + name_of(order) + ": peak memory (KiB): " + std::to_string(peak) +
             ", without a package " + std::to_string(idle_peak));
    rows.push_back({"update of " + std::to_string(MEMORY_ENTRIES) + " files, " + name_of(order) +
                        ", peak memory",
                    fixed(static_cast<double>(peak) / 1024, 2) + " MiB", "", ""});
    // The figure, then where it goes: the table, and what it leaves (the
    // heap's own rounding and what the run holds besides).
    rows.push_back({"the same, per entry beyond a run without a package",
                    fixed(per_entry, 0) + " bytes",
                    "<= " + fixed(MAX_BYTES_PER_ENTRY, 0) + " bytes",
                    verdict(per_entry <= MAX_BYTES_PER_ENTRY)});
    if (!table.empty()) {
      rows.insert(rows.end(), table.begin(), table.end());
      rows.push_back({"  the rest: the heap's rounding, the run's other parts",
                      fixed(per_entry - explained, 0) + " bytes", "", ""});
    }
  }
}

} // namespace bench
