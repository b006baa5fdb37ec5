#pragma once
// A small fixed pool of threads for parallel loops, such as writing the column files of one batch, one file
// per task. `parallel_for` blocks until every index has run; the calling thread takes part in the work, so a
// loop started from inside a pool task cannot deadlock and a pool of zero threads runs everything inline.
//
// Thread safety: `parallel_for` may be called from any number of threads at once.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::storage {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();  // finishes queued loops, then joins the threads
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs body(0) .. body(count - 1), each exactly once, spread over the pool and the calling thread.
  // `body` must not throw.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body);

  std::size_t thread_count() const { return threads_.size(); }

  // The process-wide pool for parallel loops (as many threads as cores, at most 8; started on first use and
  // never stopped).
  static WorkerPool& shared();

 private:
  struct Loop;
  void worker();
  static void run_indexes(Loop& loop);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Loop>> loops_;  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::vector<std::thread> threads_;
};

}  // namespace vorn::storage
