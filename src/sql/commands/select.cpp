#include "sql/commands/select.hpp"

#include "sql/engine/engine.hpp"

namespace vorn::sql {

QueryResult execute_select(Engine&, const std::optional<std::string>&, const stmt::Select&, const Snapshot&) {
  return QueryResult::message("Error: Not supported yet.");
}

}  // namespace vorn::sql
