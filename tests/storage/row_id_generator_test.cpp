/*
 * Checks that RowIdGenerator hands out increasing ids that start at kFirstPendingId or at the
 * clock, whichever is higher. The clock is passed in as a function pointer, so the single-threaded
 * tests get exact ids, while the threaded one uses the default clock.
 */
#include "storage/row_id_generator.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// One clock lies below kFirstPendingId and one above it, to reach both sides of the choice.
// Neither advances, so increasing ids must come from the generator itself.
std::uint64_t fixed_clock() { return 5; }
std::uint64_t far_clock() { return kFirstPendingId + 1000; }

TEST(RowIdGenerator, NeverGoesBelowTheFirstPendingIdAndAlwaysIncreases) {
  RowIdGenerator ids(&fixed_clock);
  EXPECT_EQ(ids.next(), kFirstPendingId);
  EXPECT_EQ(ids.next(), kFirstPendingId + 1);
  EXPECT_FALSE(is_stored_position(kFirstPendingId));
  EXPECT_TRUE(is_stored_position(kFirstPendingId - 1));
}

TEST(RowIdGenerator, FollowsTheClockWhenItIsAhead) {
  RowIdGenerator ids(&far_clock);
  EXPECT_EQ(ids.next(), kFirstPendingId + 1000);
  EXPECT_EQ(ids.next(), kFirstPendingId + 1001);
}

TEST(RowIdGenerator, RaisedGeneratorStartsAboveTheSeenIdAndNeverGoesBack) {
  RowIdGenerator ids(&far_clock);
  // The raise to +5000 beats the clock's +1000, so the next id is +5001.
  ids.raise_above(kFirstPendingId + 5000);
  ids.raise_above(kFirstPendingId + 10);  // lower: no effect
  EXPECT_EQ(ids.next(), kFirstPendingId + 5001);
}

TEST(RowIdGenerator, ConcurrentCallersGetDistinctIds) {
  RowIdGenerator ids;
  std::vector<std::vector<std::uint64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) {
    threads.emplace_back([&ids, &out] {
      for (int i = 0; i < 10000; ++i) out.push_back(ids.next());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& out : got) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 40000u);
  // The smallest id may lag the present clock by at most 60 seconds, given in nanoseconds.
  EXPECT_GE(*all.begin(), RowIdGenerator::system_clock_ns() - 60'000'000'000ull);
}

}  // namespace
}  // namespace vorn
