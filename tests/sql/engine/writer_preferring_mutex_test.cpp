// The writer-preferring reader-writer lock of the map of databases, the mark lock and the commit step.
#include "sql/engine/writer_preferring_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace vorn::sql {
namespace {

TEST(WriterPreferringMutex, AWaitingWriterKeepsNewReadersOut) {
  WriterPreferringMutex mutex;
  std::shared_lock reader(mutex);
  std::atomic<bool> writer_in{false};
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    writer_in = true;
  });
  // Once the writer waits, no further reader gets in.
  for (int i = 0; i < 2000 && mutex.try_lock_shared(); ++i) {
    mutex.unlock_shared();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(mutex.try_lock_shared());
  EXPECT_FALSE(writer_in.load());
  reader.unlock();
  writer.join();
  EXPECT_TRUE(writer_in.load());
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
}

// Readers and writers at once: a writer is never inside beside anyone, every thread gets through (no lost
// wake-up leaves one waiting), and the writers get in while readers keep coming.
TEST(WriterPreferringMutex, ReadersAndWritersExcludeEachOtherAndAllGetThrough) {
  WriterPreferringMutex mutex;
  std::atomic<int> readers_inside{0};
  std::atomic<int> writers_inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<bool> stop_readers{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      while (!stop_readers) {
        std::shared_lock lock(mutex);
        ++readers_inside;
        if (writers_inside != 0) overlap = true;
        --readers_inside;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::unique_lock<WriterPreferringMutex> lock(mutex, std::defer_lock);
        if (i % 2 == 0) {
          lock.lock();
        } else if (!lock.try_lock()) {
          continue;
        }
        if (++writers_inside != 1 || readers_inside != 0) overlap = true;
        --writers_inside;
        ++writes;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  stop_readers = true;
  for (std::thread& reader : threads) reader.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_GE(writes.load(), 2000);  // every blocking lock() got in
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

#ifndef NDEBUG
// The owner checks are asserts, so they exist only in builds without NDEBUG (the Debug sanitizer build).
TEST(WriterPreferringMutexDeathTest, AssertsOnALockByItsExclusiveOwnerAndOnAnotherThreadsUnlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriterPreferringMutex mutex;
  EXPECT_DEATH(
      {
        mutex.lock();
        mutex.lock();
      },
      "locked again");
  EXPECT_DEATH(
      {
        mutex.lock();
        mutex.lock_shared();
      },
      "locked again");
  EXPECT_DEATH(
      {
        mutex.lock();
        std::thread([&] { mutex.unlock(); }).join();
      },
      "does not hold it exclusively");
  // None of the above touched the parent's mutex.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}
#endif

}  // namespace
}  // namespace vorn::sql
