/*
 * Decides from a sliding window of in-use samples, and from the use at the last trim, whether a
 * trim pays now.
 */
#include "storage/heap_trim_policy.hpp"

#include <algorithm>

namespace vorn::storage {

bool HeapTrimPolicy::trim_now(std::size_t in_use, std::size_t free) {
  remember(in_use);
  // Subtracts the smaller from the larger, since an unsigned difference would wrap when the use
  // has fallen.
  const std::size_t moved = in_use > in_use_at_trim_ ? in_use - in_use_at_trim_ : in_use_at_trim_ - in_use;
  if (samples_since_trim_ < kSamplesBetweenSteadyTrims) ++samples_since_trim_;
  // The flag holds until count_trim clears it: a steady load sets it at the eighth sample, a move
  // above 8 MiB at once.
  if (moved > kQuietChange || samples_since_trim_ >= kSamplesBetweenSteadyTrims) moved_since_trim_ = true;
  const bool first_second = samples_remembered_ < static_cast<int>(in_use_.size());
  if (first_second || !moved_since_trim_ || free < kFreeWorthTrimming) return false;
  if (!last_second_quiet()) return false;
  count_trim(in_use);
  return true;
}

void HeapTrimPolicy::remember(std::size_t in_use) {
  std::copy(in_use_.begin() + 1, in_use_.end(), in_use_.begin());
  in_use_.back() = in_use;
  if (samples_remembered_ < static_cast<int>(in_use_.size())) ++samples_remembered_;
}

bool HeapTrimPolicy::last_second_quiet() const {
  const auto [low, high] = std::minmax_element(in_use_.begin(), in_use_.end());
  return *high - *low <= kQuietChange;
}

void HeapTrimPolicy::count_trim(std::size_t in_use) {
  in_use_at_trim_ = in_use;
  moved_since_trim_ = false;
  samples_since_trim_ = 0;
}

}  // namespace vorn::storage
