#pragma once
// The SELECT executor and the value tests only SELECT uses.
//
// execute_select answers a stmt::Select: a SELECT without FROM (table "_expr") and a single aggregate call
// are answered by aggregate.hpp; otherwise it finds the table in the current database, opens one view of it
// (sql/engine/table_view.hpp), picks the stored candidates (by the primary-key index for a `key = literal`
// that every passing row satisfies and whose key text settles the equality, else by the column of the first
// term every passing row satisfies, narrowed to the top K for ORDER BY with LIMIT when the candidates are
// the answer's stored rows), keeps the stored rows and pending versions visible to the snapshot that pass
// the WHERE test (sql/commands/where_clause.hpp), sorts, applies OFFSET then LIMIT and projects. Failures are
// messages: "Error: No database selected.", "Error: Database not loaded", "Error: Table '{table}' does not
// exist". Deleted and replaced stored rows are never returned (their marked copies are marks, not rows).
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/table_schema.hpp"
#include "sql/engine/answer_limit.hpp"
#include "sql/engine/executors.hpp"
#include "sql/engine/map_lock.hpp"
#include "sql/engine/query_result.hpp"
#include "sql/parser/statement.hpp"
#include "storage/snapshot.hpp"
#include "types/row.hpp"
#include "types/value.hpp"

namespace vorn::sql {

class Engine;
class LoadedDatabase;

// execute_select (executors.hpp) takes the map of loaded databases shared for the whole statement;
// execute_select_in is the same for a caller that already holds the map and has the database.
QueryResult execute_select_in(Engine& engine, const MapAccess& map, LoadedDatabase& db,
                              const stmt::Select& select, const Snapshot& snapshot,
                              const AnswerLimit* limit = nullptr);

// The sort order: numeric views (where_clause.hpp) compared as doubles (NaN equal); NULL first; Bools false <
// true; Texts by bytes; every other pair equal.
std::weak_ordering compare_values(const Value& a, const Value& b);

std::vector<std::string> schema_headers(const TableSchema& schema);
// A row of the select list's cells: "*" alone keeps the row (id included); otherwise each item's column
// value, NULL for an item that names no column.
Row project_row(const Row& row, std::span<const std::string> select_list, const TableSchema& schema);

}  // namespace vorn::sql
