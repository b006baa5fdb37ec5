#pragma once
// WriterPreferringMutex: a reader-writer lock under which a waiting writer stops new readers from entering,
// so a steady stream of statements cannot starve the flusher's commit step or a definition statement. (The
// platform's std::shared_mutex prefers readers on Linux.) Meets the SharedMutex requirements, so
// std::shared_lock and std::unique_lock work with it.
//
// Not recursive: a thread that holds it shared must not take it shared again (a writer waiting in between
// would wait for the first hold while the second waits for the writer), and a thread that holds it
// exclusively must not take it in any way.
//
// Checks: builds without NDEBUG record the exclusive owner and assert that the owner does not lock again
// and that only the owner unlocks. The ThreadSanitizer build (-fsanitize=thread) tells TSan about every
// lock and unlock, shared and exclusive apart, so it checks the lock order of these locks against every
// other mutex, as it does for std::mutex.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace vorn::sql {

class WriterPreferringMutex {
 public:
  WriterPreferringMutex();
  ~WriterPreferringMutex();
  WriterPreferringMutex(const WriterPreferringMutex&) = delete;
  WriterPreferringMutex& operator=(const WriterPreferringMutex&) = delete;

  void lock();
  bool try_lock();
  // lock() that gives up after `timeout` (new readers wait meanwhile, as for any waiting writer).
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void wait_exclusive();
  bool wait_exclusive_for(std::chrono::milliseconds timeout);
  bool try_exclusive();
  // One attempt at the exclusive lock through `take`, announced to ThreadSanitizer as a try.
  template <typename Take>
  bool attempt_exclusive(Take take);
  void release_exclusive();
  void wait_shared();
  bool try_shared();
  void release_shared();
  // Debug builds: the owner bookkeeping; no-ops with NDEBUG.
  void assert_not_owner() const;
  void set_owner();
  void clear_owner();
  // The address ThreadSanitizer knows this lock by. Not `this`: that is also the address of mutex_, which
  // TSan tracks as a mutex of its own.
  void* tsan_id() { return &writer_; }

  std::mutex mutex_;
  std::condition_variable readers_may_enter_;
  std::condition_variable writer_may_enter_;
  std::size_t readers_ = 0;          // guarded by mutex_
  std::size_t waiting_writers_ = 0;  // guarded by mutex_
  bool writer_ = false;              // guarded by mutex_
#ifndef NDEBUG
  // Set by the writer once it is in, cleared by it before it leaves; other threads only compare it with
  // their own id, which it never equals unless they own the lock.
  std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace vorn::sql
