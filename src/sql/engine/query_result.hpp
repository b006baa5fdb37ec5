#pragma once
// QueryResult: the answer to one statement, a text message or a table. A table's rows hold the cells in
// header order in Row::values; their id and transaction numbers never reach an answer.
//
// Thread safety: a plain value.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "types/row.hpp"

namespace vorn::sql {

struct QueryResult {
  struct Message {
    std::string text;
    friend bool operator==(const Message&, const Message&) = default;
  };
  struct Table {
    std::vector<std::string> headers;
    std::vector<Row> rows;
    friend bool operator==(const Table&, const Table&) = default;
  };

  std::variant<Message, Table> answer;

  static QueryResult message(std::string text) { return QueryResult{Message{std::move(text)}}; }
  static QueryResult table(std::vector<std::string> headers, std::vector<Row> rows) {
    return QueryResult{Table{std::move(headers), std::move(rows)}};
  }

  bool is_message() const { return std::holds_alternative<Message>(answer); }
  bool is_table() const { return std::holds_alternative<Table>(answer); }
  // The variant must match (std::bad_variant_access otherwise).
  const std::string& text() const { return std::get<Message>(answer).text; }
  const Table& as_table() const { return std::get<Table>(answer); }
  Table& as_table() { return std::get<Table>(answer); }

  friend bool operator==(const QueryResult&, const QueryResult&) = default;
};

}  // namespace vorn::sql
