// The opens and the server requests of the x64 Windows build's updater under
// wine64, counted from the wineserver's own trace of the requests: every API
// that opens a file or folder (CreateFileW, NtCreateFile, MoveFileExW, ...)
// ends in a `create_file` or `open_file_object` request there, and under
// Wine each request is a round trip to the server.

#include "bench.h"

#include <algorithm>

namespace bench {

namespace {

// Opens for each entry of an update, either order of its list, under wine64.
constexpr double MAX_OPENS_PER_ENTRY = 3;

/// What the server was asked by one process.
struct Requests {
  long opens = 0;
  long all = 0;
};

Requests counted(const std::vector<std::string> &requests) {
  Requests counted;
  counted.all = static_cast<long>(requests.size());
  counted.opens = static_cast<long>(
      std::count_if(requests.begin(), requests.end(),
                    [](const std::string &request) { return is_open_request(request); }));
  return counted;
}

} // namespace

void bench_wine(const Options &options, Rows &rows) {
  if (options.windows_build.empty()) {
    progress("== opens under wine64: not measured (no --windows-build)");
    return;
  }
  Options small = options;
  small.files = options.wine_files;
  small.folders = std::max(1, options.wine_files / 10);
  const std::string files = std::to_string(small.files);
  for (const ListOrder order : {ListOrder::interleaved, ListOrder::grouped}) {
    settle();
    progress("== opens and server requests of an update of " + files + " files in " +
             std::to_string(small.folders) + " folders under wine64, list " + name_of(order));
    const fs::path base = options.scratch / (std::string("wine-") + name_of(order));
    stage_large_update(base, small, order);
    fs::copy_file(options.windows_build / "stand_in_manager.exe", base / "norvo_manager.exe",
                  fs::copy_options::overwrite_existing);
    // A server of its own that traces every request to a file, with Wine's
    // own services up before the updater starts.
    const fs::path trace = options.scratch / "wine-server.trace";
    const fs::path wine = start_wine_session(base, trace);
    test::Child updater(wine, {(options.windows_build / "updater.exe").string()}, base,
                        "/dev/null");
    const long pid = only_child();
    updater.wait();
    if (test::read_file(base / "updater.log").find(UPDATED_LINE) == std::string::npos)
      fail("the Windows updater did not complete the update in " + base.string());
    wait_for_notes(base, "exited", 1);
    stop_wine_session();
    fs::remove_all(base);
    const Requests requests = counted(server_requests_of(trace, pid));
    if (requests.all == 0)
      fail("no request of the updater (" + std::to_string(pid) + ") in the server's trace " +
           trace.string());
    const double opens = static_cast<double>(requests.opens) / small.files;
    const double all = static_cast<double>(requests.all) / small.files;
    fs::remove(trace);
    progress("   " + std::to_string(requests.opens) + " opens, " + std::to_string(requests.all) +
             " server requests");
    const std::string figure =
        "update of " + files + " files under wine64, list " + name_of(order) + ": ";
    rows.push_back({figure + "opens per entry", fixed(opens, 2),
                    "<= " + fixed(MAX_OPENS_PER_ENTRY, 0), verdict(opens <= MAX_OPENS_PER_ENTRY)});
    rows.push_back({figure + "server requests per entry", fixed(all, 2), "", ""});
  }
}

} // namespace bench
