#include "logging/line_queue.hpp"

namespace vorn::logging {

LineQueue::LineQueue(std::size_t capacity) : capacity_(capacity), slots_(new Slot[capacity]) {
  for (std::size_t i = 0; i < capacity_; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
}

bool LineQueue::try_push(std::string line) noexcept {
  std::uint64_t position = push_position_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  while (true) {
    slot = &slots_[position % capacity_];
    std::uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
    auto lag = static_cast<std::int64_t>(sequence - position);
    if (lag == 0) {
      if (push_position_.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) break;
    } else if (lag < 0) {
      // The slot still holds the line of the previous round: the ring is full.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    } else {
      position = push_position_.load(std::memory_order_relaxed);
    }
  }
  slot->line = std::move(line);  // moving a string does not allocate
  slot->sequence.store(position + 1, std::memory_order_release);
  wake_if_sleeping();
  return true;
}

bool LineQueue::has_line() const {
  const Slot& slot = slots_[pop_position_ % capacity_];
  return slot.sequence.load(std::memory_order_acquire) == pop_position_ + 1;
}

bool LineQueue::try_pop(std::string& line) {
  if (!has_line()) return false;
  Slot& slot = slots_[pop_position_ % capacity_];
  line = std::move(slot.line);
  slot.line = std::string();
  slot.sequence.store(pop_position_ + capacity_, std::memory_order_release);
  ++pop_position_;
  return true;
}

// The standalone fences here and in wake_if_sleeping() (see line_queue.hpp) are not modelled by
// ThreadSanitizer, which g++ warns about with -Wtsan in the TSan build. They only keep a wake-up from being
// lost; the lines themselves pass through the slots' acquire and release, which TSan does check.
void LineQueue::wait() {
  std::unique_lock lock(mutex_);
  consumer_sleeping_.store(true, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  wakeup_.wait(lock, [&] { return wake_pending_ || has_line(); });
  wake_pending_ = false;
  consumer_sleeping_.store(false, std::memory_order_relaxed);
}

void LineQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = true;
  }
  wakeup_.notify_one();
}

void LineQueue::acquire_consumer() {
  std::unique_lock lock(mutex_);
  consumer_released_.wait(lock, [&] { return !consumer_taken_; });
  consumer_taken_ = true;
}

void LineQueue::release_consumer() {
  {
    std::lock_guard lock(mutex_);
    consumer_taken_ = false;
  }
  consumer_released_.notify_all();
}

void LineQueue::wake_if_sleeping() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!consumer_sleeping_.load(std::memory_order_relaxed)) return;
  // The consumer set the flag under the mutex; taking it here means the consumer is inside the wait (or past
  // it), so the notification cannot fall between its check and its sleep.
  { std::lock_guard lock(mutex_); }
  wakeup_.notify_one();
}

}  // namespace vorn::logging
