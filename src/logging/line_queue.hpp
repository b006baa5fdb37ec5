#pragma once
// The bounded queue of finished log lines between the emitting threads and the one writer thread.
//
// Many producers, one consumer. try_push never waits: it takes a free slot or, when the queue is full, drops
// the line. The ring is a bounded sequence-numbered queue: each slot carries a sequence number that says
// whether it is free for the producer of position p (sequence == p) or holds the line of position p
// (sequence == p + 1); the consumer frees a slot for the next round by setting p + capacity.
//
// The consumer sleeps in wait() only when the ring is empty. A producer looks at `consumer_sleeping_` after
// publishing its line; a seq_cst fence on both sides (producer: publish, fence, read the flag; consumer: set
// the flag, fence, look at the ring) makes at least one of them see the other, so no wake-up is lost and the
// common push takes no lock.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vorn::logging {

inline constexpr std::size_t kLineQueueCapacity = 128'000;

class LineQueue {
 public:
  explicit LineQueue(std::size_t capacity = kLineQueueCapacity);
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Any thread. False when the queue is full; the line is then dropped.
  bool try_push(std::string line) noexcept;
  // Lines dropped because the queue was full.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Consumer only.
  bool try_pop(std::string& line);
  // Blocks until a line is queued or wake() was called since the last wait() returned.
  void wait();

  // Any thread: ends the consumer's current or next wait().
  void wake();

  // A queue has one consumer at a time: a thread becomes it with acquire_consumer(), waiting while another
  // thread is it, and gives it up with release_consumer().
  void acquire_consumer();
  void release_consumer();

 private:
  struct Slot {
    std::atomic<std::uint64_t> sequence;
    std::string line;
  };
  bool has_line() const;
  void wake_if_sleeping();

  const std::size_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::uint64_t> push_position_{0};
  alignas(64) std::uint64_t pop_position_ = 0;  // consumer only
  std::atomic<std::uint64_t> dropped_{0};

  std::atomic<bool> consumer_sleeping_{false};
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool wake_pending_ = false;    // guarded by mutex_
  bool consumer_taken_ = false;  // guarded by mutex_
  std::condition_variable consumer_released_;
};

}  // namespace vorn::logging
