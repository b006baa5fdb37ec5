#pragma once
// The replaceable level filter: emitting threads ask it whether an event passes, the configuration watcher
// replaces the filter while they do.
//
// Thread safety: admits() and replace() may be called from any thread at any time; an event is judged by the
// old or by the new filter. The common path of admits() takes no lock and writes no shared memory: each
// thread keeps its own reference to the filter it last used, tagged with the filter's generation number
// (unique in the process), and refreshes it under the mutex only after a replacement.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "logging/level_filter.hpp"

namespace vorn::logging {

class FilterHandle {
 public:
  explicit FilterHandle(LevelFilter initial);
  FilterHandle(const FilterHandle&) = delete;
  FilterHandle& operator=(const FilterHandle&) = delete;

  bool admits(log::Level level, std::string_view target) const;
  void replace(LevelFilter filter);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const LevelFilter> filter_;  // guarded by mutex_
  std::atomic<std::uint64_t> generation_;      // written under mutex_
};

}  // namespace vorn::logging
