#pragma once
// The statement executors that Engine::execute dispatches to. Each takes over its statement record and
// answers with a QueryResult (never throws on purpose; an exception is caught by Engine::execute).
//
// The executors sit a layer above the engine: they are defined in sql/commands (insert.cpp, select.cpp,
// update.cpp, delete.cpp and ddl.cpp), whose headers include this one, and the engine knows them only
// through this list.
//
// Each executor runs inside the transaction `txid` that Engine::execute began and ends; it takes the map of
// loaded databases itself (shared for INSERT/UPDATE/DELETE, as the lock order in engine.hpp says). UPDATE
// and DELETE hand the primary keys they free to `freed_keys`, which releases them when the transaction ends.
#include <cstdint>
#include <optional>
#include <string>

#include "sql/engine/answer_limit.hpp"
#include "sql/engine/freed_keys.hpp"
#include "sql/engine/query_result.hpp"
#include "sql/engine/session.hpp"
#include "sql/parser/statement.hpp"
#include "storage/snapshot.hpp"

namespace vorn::sql {

class Engine;

// SELECT reads with the snapshot that Engine::execute took for the statement. With a limit, a table answer
// larger than it is answered limit->too_large, and the rows are built only up to the first kept row that
// passes it (a sort with OFFSET or LIMIT builds every candidate row first, then counts the rows it keeps; a
// SELECT by its key builds its one row and leaves the limit to the answer's encoder). INSERT ... SELECT
// passes none: its rows are no answer.
QueryResult execute_select(Engine& engine, const std::optional<std::string>& current_db,
                           const stmt::Select& select, const Snapshot& snapshot,
                           const AnswerLimit* limit = nullptr);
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
