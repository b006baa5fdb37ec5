#pragma once
// The log's settings: the [logging] section of the settings file (docs/formats/settings.md). The server's
// settings loader (lib/settings.hpp) fills them; the log pipeline reads them at its start and its
// configuration watcher reads them again through a LoggingConfigLoader, which the server hands in, so the
// log needs nothing of the server.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "types/status.hpp"

namespace vorn {

struct LoggingConfig {
  bool enabled = false;
  std::string log_dir = "logs";
  std::uint64_t max_log_size_mb = 50;
  std::string level = "info";  // filter directives; never examined while loading

  // The size limit in bytes; a MiB count too large for 64 bits gives the largest 64-bit value.
  std::uint64_t max_log_bytes() const;
};

// Loads the logging settings from the given settings file; the error text names the problem.
using LoggingConfigLoader = std::function<Result<LoggingConfig>(const std::filesystem::path& settings_file)>;

}  // namespace vorn
