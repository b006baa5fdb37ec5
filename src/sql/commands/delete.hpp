#pragma once
// The DELETE executor. Marks each row of the current database's table that the statement sees and its single
// condition matches (sql/commands/row_match.hpp) as deleted by the statement's transaction.
//
// Per row, in one step under the database's log mutex: the tombstone is logged, then the version is marked
// (a stored row gets a marked copy in the memory store, which hides it from every later statement and
// becomes a deleted position when the flusher settles it). With a primary key the row's key is then held
// back (FreedKeys) and leaves the index when the transaction ends, so it can be inserted again after that.
//
// Answers: "Error: No database selected.", "Error: Database '{db}' not loaded.", "Error: Table '{table}'
// does not exist.", "Query OK. 0 rows affected.", "Error: Row {id} is locked by another transaction.",
// "Critical: WAL Error: {e}", "Query OK. {n} rows deleted.". There is no rollback: rows deleted before a
// refusal stay deleted.
#include "sql/engine/executors.hpp"
