#include "lib/runtime.hpp"

#include <sched.h>

#include <algorithm>

#include <asio/ip/tcp.hpp>

namespace vorn::server {

Runtime::Runtime(unsigned threads) {
  const unsigned count = std::max(threads, 1u);
  for (unsigned i = 0; i < count; ++i) {
    // Concurrency hint 1: one thread runs the context (other threads still post to it safely).
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.emplace_back(contexts_.back()->get_executor());
    // The context's reactor and its descriptors are made now, not with the context's first connection,
    // when the process may have run out of descriptors and the accept would fail for good.
    const asio::ip::tcp::socket makes_the_reactor(*contexts_.back());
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

unsigned Runtime::usable_cores() {
  static const unsigned cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(static_cast<unsigned>(CPU_COUNT(&set)), 1u)
                                                       : 1u;
  }();
  return cores;
}

}  // namespace vorn::server
