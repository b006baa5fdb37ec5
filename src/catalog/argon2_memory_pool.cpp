/*
 * Maps memory blocks on request and holds back those of one size for a while, so that hashes in
 * quick succession need no new mapping. `acquire` counts a block before it looks for a kept one,
 * and `give_back` decides from that count and the last two start times whether to keep or unmap.
 * `idle_` stays in the order of giving back: reuse takes from the back, expiry from the front.
 * Mapping and unmapping run outside the mutex, which guards only the bookkeeping.
 */
#include "catalog/argon2_memory_pool.hpp"

#include <algorithm>
#include <cassert>

#include "storage/memory_return.hpp"

namespace vorn {

namespace {

void* map_block(std::size_t bytes) { return storage::MemoryReturn::map_huge_pages(bytes); }

void unmap_block(void* block, std::size_t bytes) { storage::MemoryReturn::unmap_huge_pages(block, bytes); }

}  // namespace

Argon2MemoryPool::Argon2MemoryPool(Options options) : options_(options) {
  // Started in the body, when every member the thread uses has been initialized.
  if (options_.release_thread) release_thread_ = std::thread([this] { run_release_thread(); });
}

Argon2MemoryPool::~Argon2MemoryPool() {
  {
    // Set under the mutex, so the release thread cannot miss it between testing `stopping_` and
    // starting to wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  idle_or_stopping_.notify_all();
  if (release_thread_.joinable()) release_thread_.join();
  for (const IdleBlock& idle : idle_) unmap_block(idle.block, options_.block_bytes);
}

void* Argon2MemoryPool::acquire(std::size_t bytes) {
  if (bytes == options_.block_bytes) {
    std::unique_lock lock(mutex_);
    count_acquire(lock, Clock::now());
    if (!idle_.empty()) {
      void* block = idle_.back().block;
      idle_.pop_back();
      return block;
    }
  }
  void* block = map_block(bytes);
  // No block was handed out, so no `give_back` will follow to undo the count.
  if (block == nullptr && bytes == options_.block_bytes) {
    std::lock_guard lock(mutex_);
    --blocks_in_use_;
  }
  return block;
}

void Argon2MemoryPool::assert_held(const std::unique_lock<std::mutex>& held) const {
  assert(held.owns_lock() && held.mutex() == &mutex_);
  (void)held;
}

void Argon2MemoryPool::count_acquire(const std::unique_lock<std::mutex>& held, Clock::time_point now) {
  assert_held(held);
  ++blocks_in_use_;
  acquire_before_last_ = last_acquire_;
  last_acquire_ = now;
}

bool Argon2MemoryPool::in_burst(const std::unique_lock<std::mutex>& held) const {
  assert_held(held);
  if (blocks_in_use_ > 0) return true;
  // With an `idle_life` of 100 ms, takes at 0 and 60 ms make a burst, takes at 0 and 150 ms do
  // not.
  return acquire_before_last_ && *last_acquire_ - *acquire_before_last_ < options_.idle_life;
}

void Argon2MemoryPool::give_back(void* block, std::size_t bytes) {
  if (bytes == options_.block_bytes) {
    std::unique_lock lock(mutex_);
    --blocks_in_use_;
    if (in_burst(lock) && idle_.size() < options_.max_idle_blocks) {
      idle_.push_back(IdleBlock{block, Clock::now()});
      // The release thread waits without a deadline only while nothing is kept.
      if (idle_.size() == 1) idle_or_stopping_.notify_one();
      return;
    }
  }
  unmap_block(block, bytes);
}

std::size_t Argon2MemoryPool::release_idle_blocks(Clock::time_point now) {
  std::vector<void*> expired;
  {
    std::unique_lock lock(mutex_);
    expired = take_expired(lock, now);
  }
  for (void* block : expired) unmap_block(block, options_.block_bytes);
  return expired.size();
}

std::size_t Argon2MemoryPool::for_test_idle_blocks() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::vector<void*> Argon2MemoryPool::take_expired(const std::unique_lock<std::mutex>& held,
                                                  Clock::time_point now) {
  assert_held(held);
  // The order by age lets the search stop at the first block still young enough; all before it
  // have expired.
  const auto first_kept = std::find_if(idle_.begin(), idle_.end(), [&](const IdleBlock& idle) {
    return now - idle.given_back_at < options_.idle_life;
  });
  std::vector<void*> expired;
  for (auto it = idle_.begin(); it != first_kept; ++it) expired.push_back(it->block);
  idle_.erase(idle_.begin(), first_kept);
  return expired;
}

void Argon2MemoryPool::run_release_thread() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (idle_.empty()) {
      idle_or_stopping_.wait(lock);
      continue;
    }
    const Clock::time_point deadline = idle_.front().given_back_at + options_.idle_life;
    // A notification or a spurious wake-up starts the loop again, since the pool may be stopping
    // or the front block may have been taken.
    if (idle_or_stopping_.wait_until(lock, deadline) == std::cv_status::no_timeout) continue;
    std::vector<void*> expired = take_expired(lock, Clock::now());
    // Unmapped outside the lock, so that a login taking a kept block does not wait for it.
    lock.unlock();
    for (void* block : expired) unmap_block(block, options_.block_bytes);
    lock.lock();
  }
}

}  // namespace vorn
