#pragma once
// Runtime: the asynchronous runtime of the server, one io_context run by one network thread per processor
// core. Connection coroutines run on these threads; blocking work goes to the BlockingPool instead.
//
// The threads run until stop() or the destructor, which stop the io_context and join them; handlers still
// queued then are destroyed without running.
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

  asio::io_context& io() { return io_; }
  void stop();

  // One per processor core, at least one.
  static unsigned default_thread_count();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vorn::server
