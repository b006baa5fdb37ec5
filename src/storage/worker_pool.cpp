#include "storage/worker_pool.hpp"

#include <algorithm>
#include <atomic>

namespace vorn::storage {

// One parallel loop: indexes are claimed by whoever runs it (pool threads and the caller) until none is left.
struct WorkerPool::Loop {
  const std::function<void(std::size_t)>* body = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::mutex done_mutex;
  std::condition_variable done_cv;
  std::size_t done = 0;  // guarded by done_mutex
};

WorkerPool::WorkerPool(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: the flusher may still be writing while the process exits.
  static WorkerPool* pool =
      new WorkerPool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8));
  return *pool;
}

void WorkerPool::run_indexes(Loop& loop) {
  std::size_t ran = 0;
  for (std::size_t i = loop.next.fetch_add(1); i < loop.count; i = loop.next.fetch_add(1)) {
    (*loop.body)(i);
    ++ran;
  }
  if (ran == 0) return;
  std::lock_guard lock(loop.done_mutex);
  loop.done += ran;
  if (loop.done == loop.count) loop.done_cv.notify_all();
}

void WorkerPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  auto loop = std::make_shared<Loop>();
  loop->body = &body;
  loop->count = count;
  if (count > 1 && !threads_.empty()) {
    {
      std::lock_guard lock(mutex_);
      loops_.push_back(loop);
    }
    if (count - 1 >= threads_.size()) {
      wake_.notify_all();
    } else {
      for (std::size_t i = 1; i < count; ++i) wake_.notify_one();
    }
  }
  run_indexes(*loop);
  std::unique_lock lock(loop->done_mutex);
  loop->done_cv.wait(lock, [&] { return loop->done == loop->count; });
}

void WorkerPool::worker() {
  for (;;) {
    std::shared_ptr<Loop> loop;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !loops_.empty(); });
      if (loops_.empty()) return;  // stopping and nothing left
      loop = loops_.front();
      // A loop whose indexes are all claimed leaves the queue; its runners finish it.
      if (loop->next.load() >= loop->count) {
        loops_.pop_front();
        continue;
      }
    }
    run_indexes(*loop);
    std::lock_guard lock(mutex_);
    if (!loops_.empty() && loops_.front() == loop) loops_.pop_front();
  }
}

}  // namespace vorn::storage
