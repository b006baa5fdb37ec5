/*
 * Polls the settings file's last-write time and carries changed logging settings over to the
 * running log. run calls check_once after each pause; check_once loads the file through the given
 * loader, and apply writes the result into the shared switches and filter. The emitting and writer
 * threads see the changes through those shared objects, without a restart.
 */
#include "logging/config_watcher.hpp"

#include <iostream>
#include <string>
#include <system_error>
#include <thread>

namespace vorn::logging {

namespace {

// Joins text and line end first, so that they go out in one insertion.
void print_line(std::ostream& out, const std::string& text) { out << (text + "\n") << std::flush; }

}  // namespace

ConfigWatcher::ConfigWatcher(std::filesystem::path settings_file, LoggingConfigLoader load,
                             std::shared_ptr<LogSwitches> switches, std::shared_ptr<FilterHandle> filter,
                             std::ostream& out, std::ostream& err)
    : settings_file_(std::move(settings_file)),
      load_(std::move(load)),
      switches_(std::move(switches)),
      filter_(std::move(filter)),
      out_(&out),
      err_(&err) {
  std::error_code error;
  last_seen_ = std::filesystem::last_write_time(settings_file_, error);
  // Without a readable time, only a file written after this moment counts as changed.
  if (error) last_seen_ = std::filesystem::file_time_type::clock::now();
}

void ConfigWatcher::run() {
  while (true) {
    std::this_thread::sleep_for(kConfigWatchPeriod);
    check_once();
  }
}

void ConfigWatcher::check_once() {
  std::error_code error;
  auto written = std::filesystem::last_write_time(settings_file_, error);
  if (error || written <= last_seen_) return;
  // Recorded before the load, so a file that fails to load is reported once and not at every
  // check.
  last_seen_ = written;
  print_line(*out_, "CONFIG DETECTED: Reloading logging configuration...");
  Result<LoggingConfig> logging = load_(settings_file_);
  if (!logging) {
    print_line(*err_, "CONFIG ERROR: Failed to parse vorndb.toml: " + logging.error());
    return;
  }
  apply(*logging);
}

void ConfigWatcher::apply(const LoggingConfig& logging) {
  const std::uint64_t limit = logging.max_log_bytes();
  switches_->max_bytes.store(limit, std::memory_order_relaxed);
  const std::uint64_t size = switches_->current_size.load(std::memory_order_relaxed);
  // Switched on but already at the limit: the switch stays as it is, and the next line trips the alert
  // when it is on.
  if (!(logging.enabled && size >= limit)) {
    switches_->enabled.store(logging.enabled && size < limit, std::memory_order_relaxed);
  }
  filter_->replace(LevelFilter::parse_or_info(logging.level));
  print_line(*out_, "LOGGING: Level updated to '" + logging.level + "'");
}

void watch_config(std::filesystem::path settings_file, LoggingConfigLoader load,
                  std::shared_ptr<LogSwitches> switches, std::shared_ptr<FilterHandle> filter) {
  ConfigWatcher(std::move(settings_file), std::move(load), std::move(switches), std::move(filter), std::cout,
                std::cerr)
      .run();
}

}  // namespace vorn::logging
