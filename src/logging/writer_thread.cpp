#include "logging/writer_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace vorn::logging {

struct WriterThread::State {
  State(LineQueue& q, std::unique_ptr<LogWriter> w) : queue(q), writer(std::move(w)) {}

  LineQueue& queue;
  std::unique_ptr<LogWriter> writer;  // the thread's alone; destroyed (flushed, closed) when it ends
  std::atomic<std::uint64_t> flush_requested{0};
  std::atomic<bool> stop_requested{false};

  std::mutex mutex;
  std::condition_variable answered;
  std::uint64_t flush_done = 0;  // guarded by mutex
  bool finished = false;         // guarded by mutex
};

namespace {

// False when the line was lost: an I/O error, or no open file.
bool write_whole(LogWriter& writer, std::string_view line) {
  while (!line.empty()) {
    auto taken = writer.write(line);
    if (!taken || *taken == 0) return false;
    line.remove_prefix(*taken);
  }
  return true;
}

void run(WriterThread::State& s) {
  std::string line;
  while (true) {
    const std::uint64_t flush_ticket = s.flush_requested.load(std::memory_order_acquire);
    const bool stopping = s.stop_requested.load(std::memory_order_acquire);
    // At most one queue's worth per batch, so that requests are answered under a steady stream of lines;
    // that is also every line queued before the requests were read.
    bool emptied = false;
    bool wrote = false;
    bool failed = false;
    for (std::size_t n = 0; n < kLineQueueCapacity; ++n) {
      if (!s.queue.try_pop(line)) {
        emptied = true;
        break;
      }
      wrote = true;
      if (!write_whole(*s.writer, line)) failed = true;
    }
    bool answer_flush;
    {
      std::lock_guard lock(s.mutex);
      answer_flush = flush_ticket != s.flush_done;
    }
    if ((emptied && wrote && !failed) || answer_flush || stopping) (void)s.writer->flush();
    if (answer_flush) {
      std::lock_guard lock(s.mutex);
      s.flush_done = flush_ticket;
      s.answered.notify_all();
    }
    if (stopping) return;
    if (emptied) s.queue.wait();
  }
}

}  // namespace

WriterThread::WriterThread(LineQueue& queue, std::unique_ptr<LogWriter> writer)
    : state_(std::make_shared<State>(queue, std::move(writer))) {
  thread_ = std::thread([state = state_] {
    state->queue.acquire_consumer();
    run(*state);
    state->writer.reset();
    state->queue.release_consumer();
    std::lock_guard lock(state->mutex);
    state->finished = true;
    state->answered.notify_all();
  });
}

WriterThread::~WriterThread() {
  if (thread_.joinable()) stop(std::chrono::seconds(1));
}

bool WriterThread::flush(std::chrono::milliseconds timeout) {
  const std::uint64_t ticket = state_->flush_requested.fetch_add(1, std::memory_order_acq_rel) + 1;
  state_->queue.wake();
  std::unique_lock lock(state_->mutex);
  return state_->answered.wait_for(lock, timeout,
                                   [&] { return state_->flush_done >= ticket || state_->finished; });
}

bool WriterThread::stop(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  state_->stop_requested.store(true, std::memory_order_release);
  state_->queue.wake();
  bool finished;
  {
    std::unique_lock lock(state_->mutex);
    finished = state_->answered.wait_for(lock, timeout, [&] { return state_->finished; });
  }
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();  // it owns its state and finishes on its own
  }
  return finished;
}

}  // namespace vorn::logging
