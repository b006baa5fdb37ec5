/*
 * Reduces a run's samples to a few figures. Both public functions sort the caller's vector,
 * because percentiles and the median are read by position.
 */
#include "latency.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace vorn::bench {
namespace {

double nearest_rank(const std::vector<double>& sorted, double percent) {
  if (sorted.empty()) return 0;
  // With 5 samples, the 50th percentile has rank ceil(2.5) = 3, which is sorted[2]. The clamp
  // keeps the 1-based rank valid before 1 is subtracted.
  const auto rank = static_cast<std::size_t>(std::ceil(percent / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace

LatencySummary summarize(std::vector<double>& samples_us) {
  std::sort(samples_us.begin(), samples_us.end());
  LatencySummary summary;
  summary.p50_us = nearest_rank(samples_us, 50);
  summary.p99_us = nearest_rank(samples_us, 99);
  if (!samples_us.empty()) {
    summary.mean_us =
        std::accumulate(samples_us.begin(), samples_us.end(), 0.0) / static_cast<double>(samples_us.size());
  }
  return summary;
}

double median(std::vector<double>& values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace vorn::bench
