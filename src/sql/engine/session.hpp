#pragma once
// Session: the state of one connection between statements. The connection keeps its Session; each statement
// job works on a copy that Engine::execute may change (USE sets current_db, DROP DATABASE of the current
// database clears it) and hands back, and the copy replaces the kept one.
//
// Thread safety: a plain value owned by one connection.
#include <optional>
#include <string>

namespace vorn::sql {

struct Session {
  std::optional<std::string> current_db;  // none after login
  std::optional<std::string> user;        // set at login, never changed afterwards

  friend bool operator==(const Session&, const Session&) = default;
};

}  // namespace vorn::sql
