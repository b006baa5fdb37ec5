#pragma once
// The UPDATE executor. Replaces each row of the current database's table that the statement sees and its
// single condition matches (sql/commands/row_match.hpp) by a new version holding the SET values, converted
// to their columns' types.
//
// Per row, in one step under the database's log mutex: the new version (an id from the database's
// generator, created by the statement's transaction) and the tombstone of the old version are logged, then
// the old version is marked and the new one joins the memory store. Logging comes first, so a failed append
// changes nothing. Stored rows are marked by a marked copy in the memory store, which hides them from every
// later statement and becomes a deleted position when the flusher settles it. With a primary key the key
// names the new version once it is in the memory store; a SET that moves the key takes the new key before
// logging (refused when another row holds it) and holds the old one back until the transaction has ended.
//
// Answers: "Error: No database selected.", "Error: Database '{db}' not loaded.", "Error: Table '{table}'
// does not exist.", "Query OK. 0 rows affected.", "Error: Column '{col}' not found in table '{table}'.",
// "Error: Type mismatch for column '{col}': expected {TYPE}, got {kind}.", "Error: Row {id} is locked by
// another transaction.", "Error: Duplicate PK: {v}.", "Critical: WAL Error: {e}", "Query OK. {n} rows
// updated.". There is no rollback: rows changed before a refusal keep their changes.
#include "sql/engine/executors.hpp"
