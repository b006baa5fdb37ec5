#pragma once
// The INSERT executor. Gathers the rows (the literal rows of INSERT ... VALUES, or the answer of the
// sub-select of INSERT ... SELECT, run with a snapshot of the statement's own), and for each row in turn:
// builds its values in column order (named or positional; a missing value gets its type's default),
// converts them to their columns' types, checks its foreign references and its primary key against the
// complete indexes, and adds it.
//
// A row is added in one step under the database's log mutex: its id comes from the database's generator,
// its record is logged, and it joins the memory store as a version created by the statement's transaction.
// With a primary key the SERIAL numbering and the duplicate test take the key under the index's lock
// before the row is logged (KeyReservation), so concurrent INSERTs into one table cannot both take a key;
// the key names the row once it is in the memory store. The lock is not held while the row is logged.
//
// Answers (none begins with "Error: "), in the order tested: "No database selected.", "Invalid subquery
// type", "Subquery failed: {message}", "No rows to insert", "DB not loaded", "Table '{table}' does not
// exist", then per row "Column count mismatch. Expected {n}, got {m}", "Type mismatch for column '{col}':
// expected {TYPE}, got {kind}", "Ref table '{t}' not found", "FK must reference PK", "FK Violation: {v} ->
// {t}.{c}", "Duplicate PK: {v}", "WAL error: {e}"; and "Inserted {n} rows". A refused row ends the
// statement; the rows before it stay inserted (there is no rollback). A SERIAL number taken for a refused
// row is not given back.
#include "sql/engine/executors.hpp"
