#include "catalog/argon2_memory_pool.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBlockBytes = 3u << 20;  // not a multiple of the 2 MiB alignment

// A pool whose kept blocks go only by release_idle_blocks(), with a life no test run can reach by itself.
Argon2MemoryPool::Options caller_released(std::size_t max_idle_blocks) {
  return Argon2MemoryPool::Options{.block_bytes = kBlockBytes,
                                   .max_idle_blocks = max_idle_blocks,
                                   .idle_life = 1h,
                                   .release_thread = false};
}

// One hash's use of a block: taken, written to its end, given back.
void pool_round(Argon2MemoryPool& pool) {
  auto* block = static_cast<unsigned char*>(pool.acquire(kBlockBytes));
  ASSERT_NE(block, nullptr);
  block[kBlockBytes - 1] = 1;
  pool.give_back(block, kBlockBytes);
}

bool is_huge_page_aligned(const void* block) {
  return reinterpret_cast<std::uintptr_t>(block) % (2u << 20) == 0;
}

TEST(Argon2MemoryPool, BlocksAreAlignedAndWritableToTheirEnd) {
  Argon2MemoryPool pool(caller_released(2));
  for (std::size_t bytes : {kBlockBytes, std::size_t{4096}, std::size_t{(5u << 20) + 1}}) {
    void* block = pool.acquire(bytes);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(is_huge_page_aligned(block));
    std::memset(block, 0x5a, bytes);
    pool.give_back(block, bytes);
  }
}

TEST(Argon2MemoryPool, AGivenBackBlockIsTakenByTheNextAcquireNewestFirst) {
  Argon2MemoryPool pool(caller_released(2));
  void* first = pool.acquire(kBlockBytes);
  void* second = pool.acquire(kBlockBytes);
  ASSERT_NE(first, second);
  pool.give_back(first, kBlockBytes);
  pool.give_back(second, kBlockBytes);
  EXPECT_EQ(pool.for_test_idle_blocks(), 2u);
  EXPECT_EQ(pool.acquire(kBlockBytes), second);
  EXPECT_EQ(pool.acquire(kBlockBytes), first);
  EXPECT_EQ(pool.for_test_idle_blocks(), 0u);
  pool.give_back(first, kBlockBytes);
  pool.give_back(second, kBlockBytes);
}

TEST(Argon2MemoryPool, KeepsAtMostMaxIdleBlocksAndNoneOfOtherSizes) {
  Argon2MemoryPool pool(caller_released(2));
  void* blocks[3] = {pool.acquire(kBlockBytes), pool.acquire(kBlockBytes), pool.acquire(kBlockBytes)};
  for (void* block : blocks) pool.give_back(block, kBlockBytes);
  EXPECT_EQ(pool.for_test_idle_blocks(), 2u);
  pool.give_back(pool.acquire(kBlockBytes), kBlockBytes);  // taken from the kept ones and back again
  EXPECT_EQ(pool.for_test_idle_blocks(), 2u);

  Argon2MemoryPool empty_pool(caller_released(2));
  void* other_size = empty_pool.acquire(kBlockBytes + 1);
  empty_pool.give_back(other_size, kBlockBytes + 1);
  EXPECT_EQ(empty_pool.for_test_idle_blocks(), 0u);
}

TEST(Argon2MemoryPool, KeepsBlocksOnlyWhileHashesOverlapOrFollowWithinTheIdleLife) {
  // Any two acquires of one test are less than an hour apart: only the very first hash is a lone one.
  Argon2MemoryPool hourly(caller_released(4));
  pool_round(hourly);
  EXPECT_EQ(hourly.for_test_idle_blocks(), 0u);
  pool_round(hourly);
  EXPECT_EQ(hourly.for_test_idle_blocks(), 1u);

  // With no idle life every hash that follows another is a lone one; one that overlaps another is not.
  Argon2MemoryPool no_life(Argon2MemoryPool::Options{
      .block_bytes = kBlockBytes, .max_idle_blocks = 4, .idle_life = 0ms, .release_thread = false});
  pool_round(no_life);
  pool_round(no_life);
  EXPECT_EQ(no_life.for_test_idle_blocks(), 0u);
  void* first = no_life.acquire(kBlockBytes);
  void* second = no_life.acquire(kBlockBytes);
  no_life.give_back(first, kBlockBytes);  // `second` still runs
  EXPECT_EQ(no_life.for_test_idle_blocks(), 1u);
  no_life.give_back(second, kBlockBytes);  // the last of the two, and none follows
  EXPECT_EQ(no_life.for_test_idle_blocks(), 1u);
}

TEST(Argon2MemoryPool, IdleBlocksGoOnlyAfterTheirIdleLife) {
  Argon2MemoryPool pool(caller_released(4));
  void* older = pool.acquire(kBlockBytes);
  void* newer = pool.acquire(kBlockBytes);
  pool.give_back(older, kBlockBytes);
  const Argon2MemoryPool::Clock::time_point between = Argon2MemoryPool::Clock::now();
  pool.give_back(newer, kBlockBytes);

  EXPECT_EQ(pool.release_idle_blocks(Argon2MemoryPool::Clock::now()), 0u);
  EXPECT_EQ(pool.for_test_idle_blocks(), 2u);
  // Only the block given back before `between` has been idle for an hour at between + 1 h.
  EXPECT_EQ(pool.release_idle_blocks(between + 1h), 1u);
  EXPECT_EQ(pool.acquire(kBlockBytes), newer);
  EXPECT_EQ(pool.release_idle_blocks(between + 2h), 0u);
  pool.give_back(newer, kBlockBytes);
  EXPECT_EQ(pool.release_idle_blocks(Argon2MemoryPool::Clock::now() + 1h), 1u);
  EXPECT_EQ(pool.for_test_idle_blocks(), 0u);
}

TEST(Argon2MemoryPool, ManyThreadsShareThePoolWithTheReleaseThreadRunning) {
  Argon2MemoryPool pool(
      Argon2MemoryPool::Options{.block_bytes = kBlockBytes, .max_idle_blocks = 2, .idle_life = 0ms});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < 50; ++i) {
        auto* block = static_cast<unsigned char*>(pool.acquire(kBlockBytes));
        ASSERT_NE(block, nullptr);
        block[0] = static_cast<unsigned char>(t);
        block[kBlockBytes - 1] = static_cast<unsigned char>(t);
        std::this_thread::yield();
        EXPECT_EQ(block[0], t);
        EXPECT_EQ(block[kBlockBytes - 1], t);
        pool.give_back(block, kBlockBytes);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(pool.for_test_idle_blocks(), 2u);
}

}  // namespace
}  // namespace vorn
