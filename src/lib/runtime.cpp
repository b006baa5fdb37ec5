#include "lib/runtime.hpp"

#include <algorithm>

namespace vorn::server {

Runtime::Runtime(unsigned threads) : io_(static_cast<int>(std::max(threads, 1u))), work_(io_.get_executor()) {
  try {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { io_.run(); });
  } catch (...) {
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

unsigned Runtime::default_thread_count() { return std::max(std::thread::hardware_concurrency(), 1u); }

}  // namespace vorn::server
