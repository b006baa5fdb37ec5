/*
 * Checks the bounded queue that carries log lines from many producers to one consumer. A push into
 * a full queue returns false at once and adds to dropped(), and a pop from an empty one returns
 * false. A consumer with nothing to take sleeps in wait() until it is woken, so the tests also
 * cover the order of counting, waking and draining at the end.
 */
#include "logging/line_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace vorn::logging {
namespace {

TEST(LineQueue, DropsLinesWhenFullAndTakesNewOnesOnceThereIsRoomAgain) {
  LineQueue queue(4);
  std::string line;
  int next_in = 0, next_out = 0;
  for (int round = 0; round < 3; ++round) {  // several rounds so that the ring wraps
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(queue.try_push(std::to_string(next_in++)));
    EXPECT_FALSE(queue.try_push("dropped"));
    // The drop count runs over the life of the queue: round 0 takes 0 to 3 and refuses one line,
    // round 1 takes 4 to 7 and brings the count to 2.
    EXPECT_EQ(queue.dropped(), static_cast<std::uint64_t>(round + 1));
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(queue.try_pop(line));
      EXPECT_EQ(line, std::to_string(next_out++));
    }
    EXPECT_FALSE(queue.try_pop(line));
  }
}

TEST(LineQueue, FullQueueOfTheServerCapacityDropsWithoutWaiting) {
  LineQueue queue;
  // No consumer runs here, so a push that waited for room would hang the test.
  for (std::size_t i = 0; i < kLineQueueCapacity; ++i) ASSERT_TRUE(queue.try_push("x"));
  EXPECT_FALSE(queue.try_push("one too many"));
  EXPECT_EQ(queue.dropped(), 1u);
}

// Producers race each other and a sleeping consumer: every line is either taken once or counted as dropped,
// and each producer's lines arrive in the order it pushed them.
TEST(LineQueue, ConcurrentProducersLoseNothingThatWasTakenAndKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kLinesEach = 20000;
  LineQueue queue(1024);
  std::atomic<int> producers_done{0};
  std::vector<std::thread> producers;
  // Each producer writes just its own element, and the totals are compared after the joins, so
  // plain ints are enough.
  std::vector<int> accepted(kProducers, 0);
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kLinesEach; ++i) {
        if (queue.try_push(std::to_string(p) + ":" + std::to_string(i))) ++accepted[p];
        if (i % 1000 == 0) std::this_thread::yield();
      }
      producers_done.fetch_add(1);
      // The wake must follow the increment. The other way round, the consumer could wake, read the
      // old count and go back to sleep with nobody left to wake it.
      queue.wake();
    });
  }
  std::vector<int> last(kProducers, -1), received(kProducers, 0);
  std::string line;
  while (true) {
    // Read before draining: a producer counts itself done only after its last push.
    const bool all_done = producers_done.load() == kProducers;
    while (queue.try_pop(line)) {
      int p = std::stoi(line.substr(0, line.find(':')));
      int i = std::stoi(line.substr(line.find(':') + 1));
      EXPECT_GT(i, last[p]);
      last[p] = i;
      ++received[p];
    }
    if (all_done) break;
    queue.wait();
  }
  for (auto& t : producers) t.join();
  int total_accepted = 0;
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(received[p], accepted[p]) << "producer " << p;
    total_accepted += accepted[p];
  }
  EXPECT_EQ(queue.dropped(), static_cast<std::uint64_t>(kProducers * kLinesEach - total_accepted));
}

TEST(LineQueue, WakeEndsAWaitWithoutALine) {
  LineQueue queue(8);
  auto waiting = std::async(std::launch::async, [&] { queue.wait(); });
  // This may run before the other thread has reached wait(), so the queue has to remember a wake
  // that found no sleeper.
  queue.wake();
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  waiting.get();
}

}  // namespace
}  // namespace vorn::logging
