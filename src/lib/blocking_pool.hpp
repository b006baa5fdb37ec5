#pragma once
// BlockingPool: the threads that run the blocking jobs of the connection sessions (statements and password
// checks), so that no network thread ever waits for a lock, a disk or an Argon2id hash.
//
// Threads start on demand: a job that finds no idle thread starts a new one, up to `max_threads` (512 in
// the server); beyond that, jobs wait in arrival order. A thread that stays idle for `keep_alive` ends, so a
// burst of connections leaves no crowd of threads behind. (asio::thread_pool has a fixed size and would
// start all 512 threads at once.)
//
// drain() is the first step of a clean stop: it waits until no job runs and makes sure that no queued or
// later job ever starts. Every answered statement therefore ran before the caller syncs the logs, and no
// statement runs after that.
//
// Thread safety: every member may be called from any thread. The destructor waits for the running jobs and
// destroys the queued ones without running them.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace vorn::server {

class BlockingPool {
 public:
  struct Options {
    std::size_t max_threads = 512;
    std::chrono::milliseconds keep_alive{10'000};
  };

  BlockingPool() : BlockingPool(Options{}) {}
  explicit BlockingPool(Options options);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` (a callable taking no arguments; it may be move-only). Throws std::system_error when no
  // thread exists and none can be started, so the job would never run.
  template <typename F>
  void submit(F job) {
    push(std::make_unique<JobOf<F>>(std::move(job)));
  }

  // Waits until no job runs; from the call on, no job starts any more. Idempotent.
  void drain();

  // Whether a queued job waits for a thread, and whether drain() was called: a job that serves one
  // connection for as long as its client keeps sending looks at both to give its thread back.
  bool has_waiting_jobs() const;
  bool draining() const;
  // Queued jobs that wait for a thread.
  std::size_t waiting_job_count() const;

  // Threads alive now, busy or idle, and those of them waiting for a job.
  std::size_t thread_count() const;
  std::size_t idle_thread_count() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
  };
  template <typename F>
  struct JobOf final : Job {
    explicit JobOf(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };

  void push(std::unique_ptr<Job> job);
  void start_thread(const std::lock_guard<std::mutex>& held);
  void worker_loop();
  // Hands over the threads that ended on their keep-alive. The caller joins them after releasing mutex_
  // (join_all), so that no thread waits for the pool's lock while another one ends.
  std::vector<std::thread> take_finished(const std::lock_guard<std::mutex>& held);
  static void join_all(std::vector<std::thread>& threads);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // a job was queued, or the pool is stopping
  std::condition_variable idle_;        // the last running job ended
  std::deque<std::unique_ptr<Job>> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // threads that ended on their keep-alive, to be joined
  std::size_t idle_threads_ = 0;
  std::size_t running_jobs_ = 0;
  bool draining_ = false;
  bool stopping_ = false;
};

// Runs `job` on the pool and resumes the awaiting coroutine on its own executor with the job's value. An
// exception thrown by the job is rethrown in the coroutine. The job's result type must be default
// constructible and movable. A job that never runs (the pool drained or destroyed) never resumes the
// coroutine.
//
// The job is a named object that run_blocking moves from: `co_await run_blocking(pool, job)`. Taking it
// by lvalue reference refuses a lambda written inside the co_await expression, which g++ 12 corrupts (the
// temporary is moved into the coroutine frame bitwise, so its captured strings point at the old place).
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F& job) {
  using Job = F;
  using T = std::invoke_result_t<Job&>;
  static_assert(std::is_default_constructible_v<T>, "run_blocking needs a default-constructible result");
  // Not a coroutine itself: asio keeps the job with the pending operation until the pool takes it.
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
      [&pool](auto handler, Job fn) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        pool.submit([fn = std::move(fn), handler = std::move(handler), work = std::move(work)]() mutable {
          std::exception_ptr error;
          T value{};
          try {
            value = fn();
          } catch (...) {
            error = std::current_exception();
          }
          // Moved, not copied: the exception is then released on the coroutine's thread, never here after
          // the coroutine has used it (ThreadSanitizer cannot see the standard library's count of its
          // references and would report the release as a race).
          asio::post(work.get_executor(),
                     [handler = std::move(handler), error = std::move(error),
                      value = std::move(value)]() mutable { std::move(handler)(error, std::move(value)); });
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace vorn::server
