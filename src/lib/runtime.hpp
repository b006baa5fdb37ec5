#pragma once
// Runtime: the asynchronous runtime of the server, one network thread per processor core, each running its
// own io_context. Connection coroutines run on these threads (each connection on one context for its whole
// life, handed out in turn); blocking work goes to the BlockingPool instead.
//
// Why one context per thread: a statement job reads and writes its connection's socket itself, so each
// statement that arrives still wakes the reactor the socket is registered with. With one context shared by
// all threads, that wake-up handed the reactor to a second thread every time; with a context of its own a
// network thread just looks at the event and sleeps again.
//
// The threads run until stop() or the destructor, which stop every io_context and join them; handlers still
// queued then are destroyed without running.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace vorn::server {

class Runtime {
 public:
  // Throws std::system_error when a thread cannot be started.
  explicit Runtime(unsigned threads = default_thread_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first context: the listener and the signal handling live here.
  asio::io_context& io() { return *contexts_.front(); }
  // The context of the next accepted connection, in turn. Any thread.
  asio::io_context& next_io();
  void stop();

  // One per processor core, at least one.
  static unsigned default_thread_count();
  // The cores this process may run on (its affinity), at least one.
  static unsigned usable_cores();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace vorn::server
