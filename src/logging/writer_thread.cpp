#include "logging/writer_thread.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace vorn::logging {

// The thread's queue and writer, the requests to it, and its answers. The answers are private and each
// member that reads or writes them takes the mutex itself.
struct WriterThread::State {
  State(LineQueue& q, std::unique_ptr<LogWriter> w) : queue(q), writer(std::move(w)) {}

  LineQueue& queue;
  std::unique_ptr<LogWriter> writer;  // the thread's alone; destroyed (flushed, closed) when it ends
  std::atomic<std::uint64_t> flush_requested{0};
  std::atomic<bool> stop_requested{false};

  // The writer thread: whether `ticket` is a flush request not answered yet.
  bool flush_unanswered(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    return ticket != flush_done_;
  }
  // The writer thread: every flush request up to `ticket` is answered.
  void answer_flush(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    flush_done_ = ticket;
    answered_.notify_all();
  }
  // The writer thread, as it ends: answers every waiter.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    answered_.notify_all();
  }
  // True when the request `ticket` was answered (or the thread ended) within `timeout`.
  bool wait_flushed(std::uint64_t ticket, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, timeout, [&] { return flush_done_ >= ticket || finished_; });
  }
  // True when the thread ended within `timeout`.
  bool wait_finished(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return answered_.wait_for(lock, timeout, [&] { return finished_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  std::uint64_t flush_done_ = 0;  // guarded by mutex_
  bool finished_ = false;         // guarded by mutex_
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
    const bool answer_flush = s.flush_unanswered(flush_ticket);
    if ((emptied && wrote && !failed) || answer_flush || stopping) (void)s.writer->flush();
    if (answer_flush) s.answer_flush(flush_ticket);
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
    state->finish();
  });
}

WriterThread::~WriterThread() {
  if (thread_.joinable()) stop(std::chrono::seconds(1));
}

bool WriterThread::flush(std::chrono::milliseconds timeout) {
  const std::uint64_t ticket = state_->flush_requested.fetch_add(1, std::memory_order_acq_rel) + 1;
  state_->queue.wake();
  return state_->wait_flushed(ticket, timeout);
}

bool WriterThread::stop(std::chrono::milliseconds timeout) {
  if (!thread_.joinable()) return true;
  state_->stop_requested.store(true, std::memory_order_release);
  state_->queue.wake();
  const bool finished = state_->wait_finished(timeout);
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();  // it owns its state and finishes on its own
  }
  return finished;
}

}  // namespace vorn::logging
