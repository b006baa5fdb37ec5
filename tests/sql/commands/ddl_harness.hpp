#pragma once
// Helpers for the definition-statement tests: statements run as a given session on the engine harness, and
// answers turned into texts that compare easily.
#include <string>
#include <vector>

#include "sql/engine/engine_harness.hpp"

namespace vorn::sql::test {

// Whether `text` has the shape of `pattern`, where '#' stands for any decimal digit and every other
// character for itself ("####-##-## ##:##:##").
inline bool has_shape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (pattern[i] == '#' ? !digit : text[i] != pattern[i]) return false;
  }
  return true;
}

inline Session session_of(std::string user, std::optional<std::string> db = std::nullopt) {
  Session session;
  session.user = std::move(user);
  session.current_db = std::move(db);
  return session;
}

inline QueryResult run(EngineHarness& h, Session& session, const std::string& text) {
  auto statement = Parser(text).parse_statement();
  if (!statement) return QueryResult::message("Syntax Err: " + statement.error());
  return h.engine().execute(std::move(statement).value(), session);
}

// A message's text, or "table" for a table answer.
inline std::string message_of(EngineHarness& h, Session& session, const std::string& text) {
  QueryResult result = run(h, session, text);
  return result.is_message() ? result.text() : "table";
}

// A table answer as lines: the headers joined by "|", then one line per row; a message as its text.
inline std::vector<std::string> lines_of(EngineHarness& h, Session& session, const std::string& text) {
  QueryResult result = run(h, session, text);
  if (result.is_message()) return {result.text()};
  auto join = [](const auto& cells, auto to_text) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) line += (i ? "|" : "") + to_text(cells[i]);
    return line;
  };
  std::vector<std::string> lines{join(result.as_table().headers, [](const std::string& s) { return s; })};
  for (const Row& row : result.as_table().rows) {
    lines.push_back(join(row.values, [](const Value& v) { return v.to_string(); }));
  }
  return lines;
}

// The rows of a table that a new statement sees, as "a|b" lines in view order; {"no table"} when the
// database is not loaded or has no such table.
inline std::vector<std::string> visible_rows(EngineHarness& h, const std::string& db_name,
                                             const std::string& table) {
  const std::uint64_t txid = h.engine().txn().begin();
  const Snapshot snapshot = h.engine().txn().take_snapshot(txid);
  std::vector<std::string> lines;
  {
    const auto map = h.engine().lock_map_shared();
    std::shared_ptr<LoadedDatabase> db = h.engine().find_database(map, db_name);
    Result<TableView> view =
        db ? h.engine().open_view(map, *db, table) : Result<TableView>(make_error("no database"));
    if (!view) {
      lines.push_back("no table");
    } else {
      view->for_each_visible_row(snapshot, [&](const Row& row) {
        std::string line;
        for (std::size_t i = 0; i < row.values.size(); ++i)
          line += (i ? "|" : "") + row.values[i].to_string();
        lines.push_back(line);
      });
    }
  }
  h.engine().txn().end_txn(txid);
  return lines;
}

}  // namespace vorn::sql::test
