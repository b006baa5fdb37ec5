/*
 * Turns each measured figure into one comma-separated line, stamped with the UTC time of its
 * writing, for standard output and an optional file. Core count and cpuset are fixed at
 * construction; the rest comes with each call.
 */
#include "raw_csv.hpp"

#include <cstdio>
#include <ctime>
#include <iostream>

namespace vorn::bench {

RawCsv::RawCsv(const std::string& path, int cores, std::string cpuset)
    : cores_(cores), cpuset_(std::move(cpuset)) {
  if (!path.empty()) file_.open(path, std::ios::app);
}

void RawCsv::emit(const RunLabel& label, std::string_view metric, double value) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char time_text[32];
  std::strftime(time_text, sizeof(time_text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  char value_text[64];
  std::snprintf(value_text, sizeof(value_text), "%.3f", value);
  std::string line = std::string(time_text) + ",vorndb," + label.workload + "," + label.variant + "," +
                     label.mode + "," + std::to_string(label.clients) + "," + std::to_string(cores_) + "," +
                     cpuset_ + "," + std::to_string(label.run) + "," + std::string(metric) + "," + value_text;
  std::cout << line << '\n';
  // Flushed per line, so figures already written survive if a later workload ends the tool.
  if (file_.is_open()) file_ << line << '\n' << std::flush;
}

}  // namespace vorn::bench
