// Temporary: answers until sql/commands/update.cpp lands (that commit removes this file).
#include "sql/engine/executors.hpp"

namespace vorn::sql {

QueryResult execute_update(Engine&, const std::optional<std::string>&, stmt::Update&&, std::uint64_t) {
  return QueryResult::message("Error: Not supported yet.");
}

}  // namespace vorn::sql
