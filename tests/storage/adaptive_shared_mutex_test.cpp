// The memory store's lock: its spinning attempts must keep the exclusion of the shared mutex below.
#include "storage/adaptive_shared_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vorn {
namespace {

TEST(AdaptiveSharedMutex, WritersExcludeEveryoneAndReadersShare) {
  AdaptiveSharedMutex mutex;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<bool> overlap{false};
  long long unguarded_sum = 0;  // written only under the exclusive lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        // Since 4 divides 20000, each thread takes this branch exactly 5000 times whatever its t,
        // so the 8 threads make 40000 increments, the sum expected below.
        if ((i + t) % 4 == 0) {
          std::unique_lock lock(mutex);
          // The counters go up after locking and down before unlocking, so a nonzero count seen
          // from another section proves that two holders were inside together.
          if (++writers_inside != 1 || readers_inside != 0) overlap = true;
          ++unguarded_sum;
          --writers_inside;
        } else {
          std::shared_lock lock(mutex);
          ++readers_inside;
          if (writers_inside != 0) overlap = true;
          --readers_inside;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(unguarded_sum, 8 * 20000 / 4);
  std::unique_lock held(mutex);
  EXPECT_FALSE(mutex.try_lock_shared());
  held.unlock();
  std::shared_lock reader(mutex);
  EXPECT_TRUE(mutex.try_lock_shared());
  // The successful try above has no guard object, so its hold is given back by hand. The hold of
  // reader remains and is enough to refuse the exclusive attempt.
  mutex.unlock_shared();
  EXPECT_FALSE(mutex.try_lock());
}

}  // namespace
}  // namespace vorn
