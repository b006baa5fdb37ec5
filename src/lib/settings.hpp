#pragma once
// The server's settings: built-in defaults, then the settings file `vorndb.toml`, then environment variables
// VORNDB__<SECTION>__<KEY> (any letter case); a later layer wins. The file format and every conversion rule
// are described in docs/formats/settings.md.
//
// The records are plain values owned by the caller. Loading keeps no state between calls and needs no lock;
// start-up loads once, the configuration watcher loads again after each change of the file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logging_config.hpp"
#include "types/status.hpp"

namespace vorn {

struct ServerConfig {
  std::string host = "0.0.0.0";
  std::uint16_t port = 8888;
  std::string cert_file = "certs/server.crt";
  std::string key_file = "certs/server.key";
  // Given to the user admin only when the system catalog creates that user.
  std::string admin_password = "pelto";
};

struct StorageConfig {
  std::string data_dir = "data";
  // Its UTF-8 bytes are the 32-byte key of the column-file cipher; loading refuses any other length.
  std::string cipher_key = "quiet_lantern_river_tokens_9x7zq";
};

// Name and value of every variable of an environment, in any order.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct Settings {
  ServerConfig server;
  StorageConfig storage;
  LoggingConfig logging;

  // Loads `vorndb.toml` from the working directory with the process environment. Writes the default file
  // first when the file's information cannot be read (a failed write is ignored). The error text names the
  // problem, the key and where the value came from.
  static Result<Settings> load();
  // The same with an explicit settings file and environment (the watcher and tests use it).
  static Result<Settings> load_from(const std::filesystem::path& settings_file,
                                    const Environment& environment);
};

inline constexpr std::string_view kSettingsFileName = "vorndb.toml";

// The text written to a missing settings file (334 bytes, LF line ends).
extern const std::string_view kDefaultSettingsText;

// The variables of the running process.
Environment process_environment();

// The logging settings of the given settings file with the process environment: the configuration
// watcher's reload.
Result<LoggingConfig> load_logging_config(const std::filesystem::path& settings_file);

// One warning for each secret setting still at its built-in value, which anyone can read in this program
// (server.admin_password, storage.cipher_key); each names the setting and how to set it.
std::vector<std::string> built_in_secret_warnings(const Settings& settings);

}  // namespace vorn
