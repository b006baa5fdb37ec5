#pragma once
// WriterPreferringMutex: a reader-writer lock under which a waiting writer stops new readers from entering,
// so a steady stream of statements cannot starve the flusher's commit step or a definition statement. (The
// platform's std::shared_mutex prefers readers on Linux.) Meets the SharedMutex requirements, so
// std::shared_lock and std::unique_lock work with it.
//
// Not recursive: a thread that holds it shared must not take it shared again (a writer waiting in between
// would wait for the first hold while the second waits for the writer).
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vorn::sql {

class WriterPreferringMutex {
 public:
  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  std::mutex mutex_;
  std::condition_variable readers_may_enter_;
  std::condition_variable writer_may_enter_;
  std::size_t readers_ = 0;          // guarded by mutex_
  std::size_t waiting_writers_ = 0;  // guarded by mutex_
  bool writer_ = false;              // guarded by mutex_
};

}  // namespace vorn::sql
