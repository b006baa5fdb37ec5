#pragma once
// Argon2MemoryPool: the working memory of Argon2id hashes and checks (19 MiB each with the fixed parameters),
// in huge-page blocks mapped apart from the heap (storage/memory_return.hpp says why), so that it goes back
// to the system soon after the logins stop.
//
// A block of `block_bytes` that is given back while logins come in a burst is kept for the next hash, up to
// `max_idle_blocks` of them (the most recently given back is taken first, so the others age); a kept block
// that nobody took for `idle_life` is unmapped, by the pool's own thread or by release_idle_blocks().
// Blocks of any other size are mapped for one use and unmapped when given back.
//
// A burst: another hash still runs, or the hash before this one started less than `idle_life` before it. A
// lone login's block is unmapped at once (a huge-page block unmaps quickly), so its session does not carry
// 19 MiB through its first statements and have it unmapped in the middle of them.
//
// Thread safety: every member may be called from any thread. Precondition of the destructor: every block
// has been given back.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vorn {

class Argon2MemoryPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::size_t block_bytes = 0;  // the size that is kept for reuse
    // Eight clients logging in back to back keep about eight hashes running at once.
    std::size_t max_idle_blocks = 8;
    // Back-to-back logins take a kept block again within milliseconds; the block of the last login is gone
    // while its session runs its first statements.
    std::chrono::milliseconds idle_life{100};
    // Without the thread, idle blocks are unmapped only by release_idle_blocks().
    bool release_thread = true;
  };

  explicit Argon2MemoryPool(Options options);
  ~Argon2MemoryPool();
  Argon2MemoryPool(const Argon2MemoryPool&) = delete;
  Argon2MemoryPool& operator=(const Argon2MemoryPool&) = delete;

  // A block of at least `bytes` writable bytes, or nullptr when the system has no memory for it.
  void* acquire(std::size_t bytes);

  // Takes back a block that acquire(bytes) gave, with the same `bytes`.
  void give_back(void* block, std::size_t bytes);

  // Unmaps the kept blocks that were given back `idle_life` or longer before `now`; returns how many.
  std::size_t release_idle_blocks(Clock::time_point now);

  std::size_t for_test_idle_blocks() const;

 private:
  struct IdleBlock {
    void* block;
    Clock::time_point given_back_at;
  };

  // The helpers below run under mutex_, held as `held`.
  // Counts a block of block_bytes taken.
  void count_acquire(const std::unique_lock<std::mutex>& held, Clock::time_point now);
  // Whether a block of block_bytes given back now is worth keeping.
  bool in_burst(const std::unique_lock<std::mutex>& held) const;
  // Removes the expired blocks from idle_ and returns them.
  std::vector<void*> take_expired(const std::unique_lock<std::mutex>& held, Clock::time_point now);
  // Debug builds: `held` holds mutex_.
  void assert_held(const std::unique_lock<std::mutex>& held) const;
  void run_release_thread();

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable idle_or_stopping_;
  std::vector<IdleBlock> idle_;  // guarded by mutex_; oldest first
  // Guarded by mutex_: blocks of block_bytes in use, and when the last two of them were taken.
  std::size_t blocks_in_use_ = 0;
  std::optional<Clock::time_point> last_acquire_;
  std::optional<Clock::time_point> acquire_before_last_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread release_thread_;
};

}  // namespace vorn
