/*
 * Tests a thread pool for blocking jobs and the coroutine bridge run_blocking on top of it. Jobs
 * are held at a gate so that thread counts can be read while the jobs are known to be running,
 * without guessing at timing. The pool starts threads as jobs need them, queues jobs beyond its
 * limit, lets idle threads end and, once drained, starts no further job.
 */
#include "lib/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

namespace vorn::server {
namespace {

using namespace std::chrono_literals;

// A gate that blocked jobs wait on, counting how many wait at once.
class Gate {
 public:
  // Announces its arrival before it blocks. Arrivals and the opening share one condition variable,
  // so both use notify_all: waking a single thread might pick one that waits for the other event.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    most_waiting_ = std::max(most_waiting_, waiting_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // Call this before open(), because the count falls again as soon as jobs get through.
  void wait_for_waiting(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  // The gate stays open, so jobs that arrive later pass without blocking.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int most_waiting() {
    std::lock_guard lock(mutex_);
    return most_waiting_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int most_waiting_ = 0;
  bool open_ = false;
};

TEST(BlockingPool, StartsThreadsOnDemandUpToTheLimitAndQueuesTheRest) {
  // Five jobs meet three threads, so three block at the gate and two stay queued. The long
  // keep-alive stops idle threads from ending before the last count is read.
  BlockingPool pool({.max_threads = 3, .keep_alive = 10s});
  Gate gate;
  std::atomic<int> done = 0;
  for (int i = 0; i < 5; ++i) {
    pool.submit([&] {
      gate.pass();
      ++done;
    });
  }
  gate.wait_for_waiting(3);
  EXPECT_EQ(pool.thread_count(), 3u);
  gate.open();
  while (done < 5) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(gate.most_waiting(), 3);
  EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(BlockingPool, JobFindingAnIdleThreadStartsNoOther) {
  BlockingPool pool;
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    // The promise is set while the job is still running, so the loop also waits for the thread to
    // report itself idle. Submitting earlier could find no idle thread and start a second one.
    ran.get_future().wait();
    while (pool.idle_thread_count() != 1) std::this_thread::yield();
  }
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPool, ThreadIdleForTheKeepAliveEndsAndALaterJobStartsAFreshOne) {
  BlockingPool pool({.max_threads = 4, .keep_alive = 20ms});
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  ran.get_future().wait();
  // The bound only keeps a broken keep-alive from hanging the run; a working one ends the thread in ~20 ms.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool.thread_count(), 0u) << "the idle thread outlived its keep-alive";
  std::promise<std::size_t> threads_while_running;
  // The count is taken inside the job, when its thread must exist; it was 0 before, so 1 means a
  // fresh thread.
  pool.submit([&] { threads_while_running.set_value(pool.thread_count()); });
  EXPECT_EQ(threads_while_running.get_future().get(), 1u);
}

TEST(BlockingPool, DrainWaitsForRunningJobsAndStartsNoOther) {
  // Declared outside the block so that it outlives the pool and is checked after the pool is gone.
  std::atomic<bool> queued_job_ran = false;
  {
    BlockingPool pool({.max_threads = 1, .keep_alive = 10s});
    Gate gate;
    std::atomic<bool> running_job_done = false;
    pool.submit([&] {
      gate.pass();
      running_job_done = true;
    });
    pool.submit([&] { queued_job_ran = true; });
    // The first job must hold the only thread before the drain starts; otherwise it could itself
    // still be queued and be discarded.
    gate.wait_for_waiting(1);
    auto drained = std::async(std::launch::async, [&] { pool.drain(); });
    // A timeout is the expected result here: drain() has to keep waiting while the job stands at
    // the gate.
    EXPECT_EQ(drained.wait_for(50ms), std::future_status::timeout);
    gate.open();
    drained.get();
    EXPECT_TRUE(running_job_done);
    pool.submit([&] { queued_job_ran = true; });
    // Gives a job that was wrongly accepted after the drain time to show itself.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(queued_job_ran);
}

TEST(RunBlocking, ResumesOnTheCoroutinesThreadWithTheValueOrTheException) {
  asio::io_context io;
  BlockingPool pool;
  std::thread::id io_thread;
  std::thread::id job_thread;
  std::thread::id resumed_thread;
  int value = 0;
  std::string error;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto answer = [&] {
          job_thread = std::this_thread::get_id();
          return 42;
        };
        value = co_await run_blocking(pool, answer);
        resumed_thread = std::this_thread::get_id();
        try {
          // Thrown on a pool thread but caught around co_await, so the exception has to be carried
          // back to the coroutine.
          auto fail = []() -> int { throw std::runtime_error("job failed"); };
          co_await run_blocking(pool, fail);
        } catch (const std::runtime_error& e) {
          error = e.what();
        }
      },
      asio::detached);
  io_thread = std::this_thread::get_id();
  // The coroutine runs inside run(), on this thread, and run() returns once it has finished, so
  // the variables below are settled without a lock.
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(job_thread, io_thread);
  EXPECT_EQ(resumed_thread, io_thread);
  EXPECT_EQ(error, "job failed");
}

}  // namespace
}  // namespace vorn::server
