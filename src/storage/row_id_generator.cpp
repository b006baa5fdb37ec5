/*
 * Hands out strictly increasing ids by advancing one atomic, last_, in compare-and-swap loops, so
 * racing calls never move it back.
 */
#include "storage/row_id_generator.hpp"

#include <algorithm>
#include <chrono>

namespace vorn {

std::uint64_t RowIdGenerator::system_clock_ns() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t RowIdGenerator::next() {
  std::uint64_t now = clock_();
  std::uint64_t last = last_.load();
  std::uint64_t id;
  do {
    // A failed exchange reloads last, so the id is worked out afresh; a clock that stalls or steps
    // back gives last + 1.
    id = std::max(now, last + 1);
  } while (!last_.compare_exchange_weak(last, id));
  return id;
}

void RowIdGenerator::raise_above(std::uint64_t id) {
  std::uint64_t last = last_.load();
  while (last < id && !last_.compare_exchange_weak(last, id)) {
  }
}

}  // namespace vorn
