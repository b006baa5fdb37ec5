#pragma once
// Connections of the load tool: the administrator for the untimed set-up, and the benchmark user "bench",
// which every timed connection logs in as before it selects the database "bench".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vorndb/client.hpp"

namespace vorn::bench {

inline constexpr std::string_view kBenchUser = "bench";
inline constexpr std::string_view kBenchPassword = "bench-password";
inline constexpr std::string_view kBenchDatabase = "bench";
// Every connection of the load tool polls briefly before its receives block, so that an answer's latency
// is measured without the wake-up of the receiving thread.
inline constexpr client::ConnectOptions kConnectOptions{.spin_on_receive = true};

struct ServerAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8888;
  std::filesystem::path trust_anchor = "certs/server.crt";
  std::string admin_password = "pelto";
};

// Logged in as admin; nothing on failure (the reason goes to standard error).
std::optional<client::Client> connect_admin(const ServerAddress& server);
// Logged in as bench with "bench" as its current database; nothing on failure.
std::optional<client::Client> connect_bench(const ServerAddress& server);

// The answer's text, or "<error: …>" when the client library failed.
std::string ask(client::Client& connection, std::string_view statement);

bool starts_with(std::string_view text, std::string_view prefix);

}  // namespace vorn::bench
