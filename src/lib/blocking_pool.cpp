/*
 * Runs queued jobs on worker threads that push() starts and that end by themselves when idle too
 * long. One mutex guards the queue, the thread map and the counters; it is released while a job
 * runs and while threads are joined. A worker cannot join itself, so on timeout it leaves its
 * handle in finished_ for a later push() or the destructor. drain() keeps jobs from starting but
 * leaves idle workers waiting until the destructor stops them.
 */
#include "lib/blocking_pool.hpp"

#include <stdexcept>
#include <system_error>
#include <utility>

namespace vorn::server {

BlockingPool::BlockingPool(Options options) : options_(options) {
  // With a limit of zero, push() could queue jobs but never start a thread for them.
  if (options_.max_threads == 0) throw std::invalid_argument("BlockingPool needs at least one thread");
}

BlockingPool::~BlockingPool() {
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads.swap(threads_);
    finished = take_finished(lock);
  }
  work_ready_.notify_all();
  // Joined without the mutex, since each worker must take it again to see stopping_ and return.
  for (auto& [id, thread] : threads) thread.join();
  join_all(finished);
}

void BlockingPool::push(std::unique_ptr<Job> job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex_);
    finished = take_finished(lock);
  }
  join_all(finished);
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(job));
  // An idle worker stays counted until it wakes, so earlier jobs may already claim it. With one
  // idle worker, one queued job starts no thread, but a second one does.
  if (queue_.size() > idle_threads_ && threads_.size() < options_.max_threads && !draining_) {
    try {
      start_thread(lock);
    } catch (const std::system_error&) {
      // With a thread left, the job waits for it; without one it would never run.
      if (threads_.empty()) {
        // The lock has been held since push_back, so the last entry is still this job.
        queue_.pop_back();
        throw;
      }
    }
  }
  work_ready_.notify_one();
}

void BlockingPool::start_thread(const std::lock_guard<std::mutex>&) {
  // Started under the mutex, so the new thread finds its entry in threads_ before it can end.
  std::thread thread([this] { worker_loop(); });
  const std::thread::id id = thread.get_id();
  threads_.emplace(id, std::move(thread));
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_threads_;
    const bool has_work = work_ready_.wait_for(
        lock, options_.keep_alive, [this] { return stopping_ || (!draining_ && !queue_.empty()); });
    --idle_threads_;
    if (stopping_) return;
    if (!has_work) {
      if (draining_) continue;
      // Idle for the whole keep-alive: end this thread; the next push joins it.
      auto self = threads_.find(std::this_thread::get_id());
      if (self != threads_.end()) {
        finished_.push_back(std::move(self->second));
        threads_.erase(self);
      }
      return;
    }
    std::unique_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    ++running_jobs_;
    lock.unlock();
    job->run();
    // Destroyed before the count drops and outside the lock: drain() then returns after the job's
    // captures are gone, and their destructors may use the pool.
    job.reset();
    lock.lock();
    if (--running_jobs_ == 0) idle_.notify_all();
  }
}

std::vector<std::thread> BlockingPool::take_finished(const std::lock_guard<std::mutex>&) {
  return std::exchange(finished_, {});
}

void BlockingPool::join_all(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
}

void BlockingPool::drain() {
  std::unique_lock lock(mutex_);
  draining_ = true;
  // Workers check draining_ and raise running_jobs_ under one hold of the mutex, so no job slips
  // in once this count is zero.
  idle_.wait(lock, [this] { return running_jobs_ == 0; });
}

bool BlockingPool::has_waiting_jobs() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

std::size_t BlockingPool::waiting_job_count() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool BlockingPool::draining() const {
  std::lock_guard lock(mutex_);
  return draining_;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

std::size_t BlockingPool::idle_thread_count() const {
  std::lock_guard lock(mutex_);
  return idle_threads_;
}

}  // namespace vorn::server
