// Temporary: answers until sql/commands/insert.cpp lands (that commit removes this file).
#include "sql/engine/executors.hpp"

namespace vorn::sql {

QueryResult execute_insert(Engine&, const std::optional<std::string>&, stmt::Insert&&, std::uint64_t) {
  return QueryResult::message("Error: Not supported yet.");
}

}  // namespace vorn::sql
