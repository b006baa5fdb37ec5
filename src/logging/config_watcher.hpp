#pragma once
// The configuration watcher: every 2 s it reads the last-write time of the settings file and, when that time
// is later than the last one seen (a time set back does not count), loads the settings again and applies the
// log's size limit, switch and level filter. Every other setting takes effect at the next start.
//
// Console lines: "CONFIG DETECTED: Reloading logging configuration..." and "LOGGING: Level updated to
// '<level>'" on standard output, "CONFIG ERROR: Failed to parse vorndb.toml: <error>" on standard error; a
// settings file that does not load leaves the values in force until the file's time changes again.
//
// Thread safety: a ConfigWatcher is used by one thread; the switches and the filter handle it changes are
// shared with the emitting threads and the writer thread.
#include <chrono>
#include <filesystem>
#include <iosfwd>
#include <memory>

#include "logging/filter_handle.hpp"
#include "logging/log_writer.hpp"
#include "logging/logging_config.hpp"

namespace vorn::logging {

inline constexpr std::chrono::seconds kConfigWatchPeriod{2};

class ConfigWatcher {
 public:
  // Takes the file's current last-write time (the current time when it cannot be read) as the last seen;
  // `load` reads the logging settings from the file after each change.
  ConfigWatcher(std::filesystem::path settings_file, LoggingConfigLoader load,
                std::shared_ptr<LogSwitches> switches, std::shared_ptr<FilterHandle> filter,
                std::ostream& out, std::ostream& err);

  // One cycle without the pause before it.
  void for_test_check_once() { check_once(); }
  // Pauses and checks, for ever.
  [[noreturn]] void run();

 private:
  void check_once();
  void apply(const LoggingConfig& logging);

  std::filesystem::path settings_file_;
  LoggingConfigLoader load_;
  std::shared_ptr<LogSwitches> switches_;
  std::shared_ptr<FilterHandle> filter_;
  std::ostream* out_;
  std::ostream* err_;
  std::filesystem::file_time_type last_seen_;
};

// The body of the watcher thread, with standard output and standard error.
[[noreturn]] void watch_config(std::filesystem::path settings_file, LoggingConfigLoader load,
                               std::shared_ptr<LogSwitches> switches, std::shared_ptr<FilterHandle> filter);

}  // namespace vorn::logging
