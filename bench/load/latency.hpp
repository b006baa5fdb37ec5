#pragma once
// Latencies of one run, pooled over all its clients, and their percentiles (nearest rank).
#include <cstdint>
#include <vector>

namespace vorn::bench {

struct LatencySummary {
  double p50_us = 0;
  double p99_us = 0;
  double mean_us = 0;
};

// `samples_us` is sorted in place.
LatencySummary summarize(std::vector<double>& samples_us);

// The median of the values (sorted in place); 0 for none.
double median(std::vector<double>& values);

}  // namespace vorn::bench
