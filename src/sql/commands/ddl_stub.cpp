// Temporary: answers until sql/commands/ddl.cpp lands (that commit removes this file).
#include "sql/engine/executors.hpp"

namespace vorn::sql {

QueryResult execute_ddl(Engine&, Statement&&, Session&) {
  return QueryResult::message("Error: Not supported yet.");
}

}  // namespace vorn::sql
