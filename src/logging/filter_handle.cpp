/*
 * Implements the filter lookup with a per-thread cache: admits compares generation numbers and
 * copies the shared filter only when they differ, while replace publishes a new filter under a new
 * number.
 */
#include "logging/filter_handle.hpp"

namespace vorn::logging {

namespace {

// A thread has one cache for all handles, so two handles must never share a number. Counting
// starts at 1.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A thread's copy of the filter it used last; generation 0 never matches a handle.
struct CachedFilter {
  std::uint64_t generation = 0;
  std::shared_ptr<const LevelFilter> filter;
};
thread_local CachedFilter t_cached;

}  // namespace

FilterHandle::FilterHandle(LevelFilter initial)
    : filter_(std::make_shared<const LevelFilter>(std::move(initial))), generation_(next_generation()) {}

bool FilterHandle::admits(log::Level level, std::string_view target) const {
  if (t_cached.generation != generation_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    t_cached.filter = filter_;
    t_cached.generation = generation_.load(std::memory_order_relaxed);
  }
  return t_cached.filter->admits(level, target);
}

void FilterHandle::replace(LevelFilter filter) {
  // Built before locking, to keep the mutex held only briefly.
  auto fresh = std::make_shared<const LevelFilter>(std::move(filter));
  std::lock_guard lock(mutex_);
  filter_ = std::move(fresh);
  generation_.store(next_generation(), std::memory_order_release);
}

}  // namespace vorn::logging
