#pragma once
// The server's log pipeline: init_logging installs the process-wide sink of log events (VORN_LOG), which
// filters each event on the emitting thread (while logging is switched off every event is filtered out
// before it is built), formats it into a line and hands it to the bounded line queue
// without waiting; the writer thread appends the lines to `<log_dir>/vorndb.log` while logging is switched
// on and the file stays within its size limit; the configuration watcher thread applies a changed level,
// switch and limit from the settings file. Nothing of the log goes to the console.
//
// Lifetime: one pipeline at a time. Dropping the LogGuard uninstalls the sink, then writes out every line
// queued so far, flushes and closes the file (waiting at most 1 s for the writer). The watcher thread runs
// until the process ends. The sink and the queue are never freed, so a thread that is still emitting while
// the guard drops (at a stop) cannot touch freed memory; its line is simply not written.
#include <chrono>
#include <filesystem>
#include <utility>

#include "logging/logging_config.hpp"
#include "types/status.hpp"

namespace vorn::logging {

struct LoggingOptions {
  // The file whose last-write time the watcher follows, and how the watcher reads it after a change.
  std::filesystem::path settings_file;
  LoggingConfigLoader load;
};

class [[nodiscard]] LogGuard {
 public:
  LogGuard(LogGuard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  LogGuard& operator=(LogGuard&&) = delete;
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;
  ~LogGuard();

 private:
  friend Result<LogGuard> init_logging(const LoggingConfig&, const LoggingOptions&);
  LogGuard() = default;
  bool active_ = true;
};

// Sets up and installs the pipeline and starts the writer and the watcher thread. The log folder and an
// empty vorndb.log are created even with logging off; a folder or file that cannot be made is reported on
// standard error and the server runs on. Fails (start-up then ends the program) when a pipeline is already
// installed or a thread cannot be started.
Result<LogGuard> init_logging(const LoggingConfig& logging, const LoggingOptions& options);

// Writes out every line queued so far and flushes the file, waiting at most `timeout`; true when done (also
// when no pipeline is installed). Any thread; a clean stop calls it before the process ends.
bool flush_logging(std::chrono::milliseconds timeout = std::chrono::seconds(1));

}  // namespace vorn::logging
