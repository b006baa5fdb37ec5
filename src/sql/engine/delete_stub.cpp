// Temporary: answers until sql/commands/delete.cpp lands (that commit removes this file).
#include "sql/engine/executors.hpp"

namespace vorn::sql {

QueryResult execute_delete(Engine&, const std::optional<std::string>&, stmt::Delete&&, std::uint64_t) {
  return QueryResult::message("Error: Not supported yet.");
}

}  // namespace vorn::sql
