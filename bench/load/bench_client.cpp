/*
 * Opens logged-in client connections and runs statements on them, with answers as plain text. Both
 * kinds of login share one helper, which reports a refusal on stderr and returns nullopt; the
 * bench login also selects its database before handing the connection over.
 */
#include "bench_client.hpp"

#include <iostream>

namespace vorn::bench {
namespace {

std::optional<client::Client> connect_as(const ServerAddress& server, std::string_view user,
                                         std::string_view password) {
  auto connected =
      client::Client::connect(server.host, server.port, user, password, server.trust_anchor, kConnectOptions);
  if (!connected) {
    std::cerr << "vorndb_bench: login as " << user << " failed: " << connected.error().fmt() << '\n';
    return std::nullopt;
  }
  return std::move(connected.value());
}

}  // namespace

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr stops at the end of a shorter text, so "Data" against "Database changed" is simply
  // false.
  return text.substr(0, prefix.size()) == prefix;
}

std::optional<client::Client> connect_admin(const ServerAddress& server) {
  return connect_as(server, "admin", server.admin_password);
}

std::optional<client::Client> connect_bench(const ServerAddress& server) {
  std::optional<client::Client> connection = connect_as(server, kBenchUser, kBenchPassword);
  if (!connection) return std::nullopt;
  const std::string used = ask(*connection, "USE " + std::string(kBenchDatabase));
  // ask turns a failed query into text starting with "<error: ", so this one test catches that as
  // well as an unexpected answer.
  if (!starts_with(used, "Database changed")) {
    std::cerr << "vorndb_bench: USE bench failed: " << used << '\n';
    return std::nullopt;
  }
  return connection;
}

std::string ask(client::Client& connection, std::string_view statement) {
  auto answer = connection.query(statement);
  return answer ? std::move(answer.value()) : "<error: " + answer.error().fmt() + ">";
}

}  // namespace vorn::bench
