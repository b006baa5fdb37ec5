#pragma once
// The statement executors that Engine::execute dispatches to. Each takes over its statement record and
// answers with a QueryResult (never throws on purpose; an exception is caught by Engine::execute).
//
// Owners: execute_insert, execute_update and execute_delete are defined in sql/commands/insert.cpp,
// update.cpp and delete.cpp; execute_ddl in sql/commands/ddl.cpp (declared there too, identically);
// execute_select in sql/commands/select.cpp (select.hpp). Until an executor's source lands, a stub in
// sql/commands/ddl_stub.cpp or sql/engine/*_stub.cpp answers "Error: Not supported yet."; the commit that
// adds an executor removes its stub (git rm).
//
// Each executor runs inside the transaction `txid` that Engine::execute began and ends; it takes the map of
// loaded databases itself (shared for INSERT/UPDATE/DELETE, as the lock order in engine.hpp says). UPDATE
// and DELETE hand the primary keys they free to `freed_keys`, which releases them when the transaction ends.
#include <cstdint>
#include <optional>
#include <string>

#include "sql/engine/freed_keys.hpp"
#include "sql/engine/query_result.hpp"
#include "sql/engine/session.hpp"
#include "sql/parser/statement.hpp"

namespace vorn::sql {

class Engine;

QueryResult execute_insert(Engine& engine, const std::optional<std::string>& current_db,
                           stmt::Insert&& statement, std::uint64_t txid);
QueryResult execute_update(Engine& engine, const std::optional<std::string>& current_db,
                           stmt::Update&& statement, std::uint64_t txid, FreedKeys& freed_keys);
QueryResult execute_delete(Engine& engine, const std::optional<std::string>& current_db,
                           stmt::Delete&& statement, std::uint64_t txid, FreedKeys& freed_keys);
// Every definition statement (CREATE/DROP USER and DATABASE, USE, CREATE/DROP TABLE, BACKUP, RESTORE, SHOW,
// DESCRIBE); may change the session (USE, DROP DATABASE).
QueryResult execute_ddl(Engine& engine, Statement&& statement, Session& session);

}  // namespace vorn::sql
