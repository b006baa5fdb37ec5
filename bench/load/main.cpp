// vorndb_bench: the load tool of the baseline workloads, against a running vorndb_server.
//
//   vorndb_bench [--host H] [--port P] [--trust-anchor FILE] [--admin-password PW] [--duration S]
//                [--runs N] [--first-run N] [--clients LIST] [--delete-count N] [--scan-repetitions N]
//                [--cpuset LABEL] [--raw FILE] [--server-pid PID --start-command CMD [--pid-file FILE]]
//                [W1 W2 W3 W4 W5 W6 W7 ...]
//
// W7 runs the UPDATEs and then the DELETEs; W7-update and W7-delete run one of them. W1-empty leaves w1
// empty, as compare.sh's PostgreSQL side does after the W1 runs.
// Without workload names it runs W5, W1, W2, W3, W4, W7 (and W6 when --server-pid is given) in the
// baseline order. Figures go to standard output and, with --raw, are appended to that raw.csv file.

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "raw_csv.hpp"
#include "workloads.hpp"

namespace {

int usage() {
  std::cerr
      << "usage: vorndb_bench [--host H] [--port P] [--trust-anchor FILE] [--admin-password PW]\n"
         "                    [--duration S] [--runs N] [--first-run N] [--clients LIST] [--delete-count N]\n"
         "                    [--scan-repetitions N] [--cpuset LABEL] [--raw FILE]\n"
         "                    [--server-pid PID --start-command CMD [--pid-file FILE]]\n"
         "                    [W1 .. W7 | W7-update | W7-delete | W1-empty ...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  vorn::bench::WorkloadOptions options;
  std::string raw_path;
  std::string cpuset = "all";
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (arg == "--host") {
      options.server.host = value();
    } else if (arg == "--port") {
      options.server.port = static_cast<std::uint16_t>(std::stoi(value()));
    } else if (arg == "--trust-anchor") {
      options.server.trust_anchor = value();
    } else if (arg == "--admin-password") {
      options.server.admin_password = value();
    } else if (arg == "--duration") {
      options.duration = std::chrono::milliseconds(static_cast<long>(std::stod(value()) * 1000));
    } else if (arg == "--runs") {
      options.runs = std::stoi(value());
    } else if (arg == "--delete-count") {
      options.delete_count = std::stoi(value());
    } else if (arg == "--cpuset") {
      cpuset = value();
      std::replace(cpuset.begin(), cpuset.end(), ',', '-');  // raw.csv fields hold no comma
    } else if (arg == "--raw") {
      raw_path = value();
    } else if (arg == "--first-run") {
      options.first_run = std::stoi(value());
    } else if (arg == "--clients") {
      std::stringstream list(value());
      for (std::string count; std::getline(list, count, ',');) options.clients.push_back(std::stoi(count));
    } else if (arg == "--scan-repetitions") {
      options.scan_repetitions = std::stoi(value());
    } else if (arg == "--pid-file") {
      options.pid_file = value();
    } else if (arg == "--server-pid") {
      options.server_pid = std::stoi(value());
    } else if (arg == "--start-command") {
      options.start_command = value();
    } else if ((arg.size() == 2 && arg[0] == 'W' && arg[1] >= '1' && arg[1] <= '7') || arg == "W7-update" ||
               arg == "W7-delete" || arg == "W1-empty") {
      chosen.push_back(arg);
    } else {
      return usage();
    }
  }
  if (chosen.empty()) {
    chosen = {"W5", "W1", "W2", "W3", "W4", "W7"};
    if (options.server_pid > 0) chosen.push_back("W6");
  }

  vorn::bench::RawCsv out(raw_path, vorn::bench::cores_of_this_process(), cpuset);
  vorn::bench::Workloads workloads(options, out);
  if (!workloads.prepare()) return 1;
  for (const std::string& name : chosen) {
    std::cerr << "vorndb_bench: " << name << '\n';
    if (name == "W1") workloads.w1_point_inserts();
    if (name == "W1-empty") workloads.w1_empty();
    if (name == "W2") workloads.w2_bulk_insert();
    if (name == "W3") workloads.w3_point_selects();
    if (name == "W4") workloads.w4_scans();
    if (name == "W5") workloads.w5_logins();
    if (name == "W6") workloads.w6_crash_recovery();
    if (name == "W7" || name == "W7-update") workloads.w7_updates();
    if (name == "W7" || name == "W7-delete") workloads.w7_deletes();
  }
  return 0;
}
