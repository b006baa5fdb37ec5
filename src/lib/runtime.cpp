#include "lib/runtime.hpp"

#include <algorithm>

namespace vorn::server {

Runtime::Runtime(unsigned threads) {
  const unsigned count = std::max(threads, 1u);
  for (unsigned i = 0; i < count; ++i) {
    // Concurrency hint 1: one thread runs the context (other threads still post to it safely).
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.emplace_back(contexts_.back()->get_executor());
  }
  try {
    for (auto& context : contexts_) threads_.emplace_back([&io = *context] { io.run(); });
  } catch (...) {
    stop();
    throw;
  }
}

Runtime::~Runtime() { stop(); }

asio::io_context& Runtime::next_io() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void Runtime::stop() {
  for (WorkGuard& guard : work_) guard.reset();
  for (auto& context : contexts_) context->stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

unsigned Runtime::default_thread_count() { return std::max(std::thread::hardware_concurrency(), 1u); }

}  // namespace vorn::server
