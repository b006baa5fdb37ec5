#pragma once
// The one thread that takes lines from the LineQueue and writes them through the LogWriter.
//
// It waits for a line, writes it, takes every further line already queued without waiting and flushes the
// file when the queue is empty; a batch in which a line failed skips that flush (the data reaches the file
// with a later one). flush() and stop() are answered after every line queued before the call is written
// and the file is flushed. Only one writer thread consumes a queue at a time: a new one waits until the
// previous one has ended (which matters only when a stop timed out and the old thread was left running).
#include <chrono>
#include <memory>
#include <thread>

#include "logging/line_queue.hpp"
#include "logging/log_writer.hpp"

namespace vorn::logging {

class WriterThread {
 public:
  // Starts the thread; throws std::system_error when it cannot be started. `queue` must outlive the thread.
  WriterThread(LineQueue& queue, std::unique_ptr<LogWriter> writer);
  ~WriterThread();  // stop(1 s)
  WriterThread(const WriterThread&) = delete;
  WriterThread& operator=(const WriterThread&) = delete;

  // Any thread. True when the lines queued before the call were written and flushed within `timeout`.
  bool flush(std::chrono::milliseconds timeout);
  // Writes out the lines queued so far, flushes, closes the file and ends the thread. True when the thread
  // acknowledged within `timeout`; otherwise it is left to finish on its own.
  bool stop(std::chrono::milliseconds timeout);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace vorn::logging
