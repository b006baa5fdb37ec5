/*
 * Checks PositionSet against std::set, which serves as the model of what a set of positions must
 * hold. expect_same() compares the two through size, listing, membership, probes and rank counts,
 * and the randomized test calls it after every round of inserts. The other tests use fixed
 * positions in different blocks: one changes copies independently, the other builds blocks by hand
 * and offers them to append_block(). Positions are written as block * kBlock + offset, so the
 * block of a value can be read off the test.
 */
#include "storage/position_set.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

namespace vorn::storage {
namespace {

constexpr std::uint64_t kBlock = PositionSet::kBlockPositions;

void expect_same(const PositionSet& set, const std::set<std::uint64_t>& expected, std::uint64_t range) {
  EXPECT_EQ(set.size(), expected.size());
  EXPECT_EQ(set.empty(), expected.empty());
  EXPECT_EQ(set.to_vector(), std::vector<std::uint64_t>(expected.begin(), expected.end()));
  // A probe answers as contains() in a scan's rising order and in any other.
  PositionSet::Probe rising(set);
  // The step samples the range, so absent positions are tested too; the members are checked one by
  // one further down.
  for (std::uint64_t p = 0; p < range; p += 97) {
    ASSERT_EQ(set.contains(p), expected.count(p) == 1) << p;
    ASSERT_EQ(rising.contains(p), expected.count(p) == 1) << p;
  }
  PositionSet::Probe falling(set);
  // p is unsigned, so the loop stops before p drops below 89: subtracting from a smaller value
  // would wrap to a huge one. It starts at range itself, one past the highest position the random
  // test can insert.
  for (std::uint64_t p = range; p >= 89; p -= 89) ASSERT_EQ(falling.contains(p), expected.count(p) == 1) << p;
  PositionSet::Probe members(set);
  for (std::uint64_t p : expected) {
    ASSERT_TRUE(set.contains(p)) << p;
    ASSERT_TRUE(members.contains(p)) << p;
  }
  // The ends take in zero, both sides of a block border and points past the whole range, where the
  // count must equal the set's size.
  for (std::uint64_t end : {std::uint64_t{0}, std::uint64_t{1}, kBlock - 1, kBlock, kBlock + 65,
                            3 * kBlock + 7, range / 2, range, range + 5 * kBlock}) {
    const auto below = static_cast<std::uint64_t>(std::distance(expected.begin(), expected.lower_bound(end)));
    ASSERT_EQ(set.count_below(end), below) << end;
  }
}

TEST(PositionSet, AgreesWithAnOrderedSetThroughBatchesAndSingleInserts) {
  std::mt19937_64 random(7);
  const std::uint64_t range = 12 * kBlock;
  PositionSet set;
  std::set<std::uint64_t> expected;
  expect_same(set, expected, range);
  for (int round = 0; round < 30; ++round) {
    std::vector<std::uint64_t> batch;
    // Some rounds crowd one block (repeats, positions already there), others spread over all of them.
    const std::uint64_t span = round % 3 == 0 ? kBlock : range;
    // Rounds divisible by 3 crowd blocks 0, 3, 6 and 9 in turn: round 15 gives 15 % 12 = 3, so its
    // batch falls between 3 * kBlock and 4 * kBlock - 1.
    const std::uint64_t from = round % 3 == 0 ? (round % 12) * kBlock : 0;
    for (int i = 0; i < 2000; ++i) batch.push_back(from + random() % span);
    if (round % 5 == 0) batch.push_back(batch.front());
    set.insert(batch);
    expected.insert(batch.begin(), batch.end());
    const std::uint64_t single = random() % range;
    set.insert(single);
    expected.insert(single);
    expect_same(set, expected, range);
  }
}

TEST(PositionSet, CopiesKeepTheirPositionsWhileEitherChanges) {
  PositionSet original{1, kBlock + 2, 5 * kBlock};
  // Nothing is inserted into this copy, so it would reveal a change to either of the others
  // leaking through.
  const PositionSet before = original;
  PositionSet copy = original;
  copy.insert(std::vector<std::uint64_t>{3, kBlock + 4, 7 * kBlock});
  original.insert(kBlock + 9);
  EXPECT_EQ(before.to_vector(), (std::vector<std::uint64_t>{1, kBlock + 2, 5 * kBlock}));
  EXPECT_EQ(copy.to_vector(),
            (std::vector<std::uint64_t>{1, 3, kBlock + 2, kBlock + 4, 5 * kBlock, 7 * kBlock}));
  EXPECT_EQ(original.to_vector(), (std::vector<std::uint64_t>{1, kBlock + 2, kBlock + 9, 5 * kBlock}));
  EXPECT_FALSE(original == copy);
  copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(PositionSet({2, 1}), PositionSet({1, 2, 2}));
}

TEST(PositionSet, AppendBlockRefusesWhatNoSetHolds) {
  auto block_with = [](std::vector<std::uint64_t> offsets, std::uint32_t count) {
    auto block = std::make_shared<PositionSet::Block>();
    for (std::uint64_t offset : offsets) block->add(offset);
    // Assigned after the adds, so a case can claim a number its bits do not have, such as offset 1
    // alone with a count of 2.
    block->count = count;
    return block;
  };
  PositionSet set;
  ASSERT_TRUE(set.append_block(2, block_with({5, 9}, 2)));
  EXPECT_FALSE(set.append_block(3, block_with({}, 0)));   // empty
  EXPECT_FALSE(set.append_block(3, block_with({1}, 2)));  // count disagrees with the bits
  EXPECT_FALSE(set.append_block(2, block_with({1}, 1)));  // not above the last block
  EXPECT_FALSE(set.append_block(1, block_with({1}, 1)));
  ASSERT_TRUE(set.append_block(4, block_with({0}, 1)));
  EXPECT_EQ(set.to_vector(), (std::vector<std::uint64_t>{2 * kBlock + 5, 2 * kBlock + 9, 4 * kBlock}));
  EXPECT_EQ(set.count_below(3 * kBlock), 2u);
}

}  // namespace
}  // namespace vorn::storage
