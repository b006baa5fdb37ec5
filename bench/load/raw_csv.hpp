#pragma once
// The raw.csv lines of the baseline comparison, one per figure:
//   time, system, workload, variant, mode, clients, cores, cpuset, run, metric, value
// e.g. 2026-12-16T07:46:12Z,vorndb,W1,insert,simple,4,8,all,1,stmts_per_s,12345.6
// Each line is also printed on standard output.
#include <fstream>
#include <string>
#include <string_view>

namespace vorn::bench {

struct RunLabel {
  std::string workload;  // "W1" .. "W7"
  std::string variant;  // "insert", "bulk", "select", "scan", "login", "crash-kill9", "update", "delete", ...
  std::string mode = "simple";
  int clients = 1;
  int run = 1;
};

class RawCsv {
 public:
  // Appends to `path` when it is not empty; `cores` and `cpuset` describe the CPU set of the whole run.
  RawCsv(const std::string& path, int cores, std::string cpuset);

  void emit(const RunLabel& label, std::string_view metric, double value);

 private:
  std::ofstream file_;
  int cores_;
  std::string cpuset_;
};

}  // namespace vorn::bench
