// INSERT, UPDATE and DELETE.
#include <algorithm>

#include "sql/parser/parser.hpp"

namespace vorn::sql {

Result<stmt::Insert> Parser::parse_insert() {
  if (Status s = expect_keyword(Keyword::Insert); !s) return s;
  if (Status s = expect_keyword(Keyword::Into); !s) return s;
  Result<std::string> table = expect_identifier();
  if (!table) return make_error(table.error());
  stmt::Insert insert{std::move(table).value(), {}, insert_source::Values{}};

  // "()" is the same as no list, and a comma may stand before the ")".
  if (accept(TokenKind::LParen)) {
    while (!accept(TokenKind::RParen)) {
      Result<std::string> column = expect_identifier();
      if (!column) return make_error(column.error());
      insert.columns.push_back(std::move(column).value());
      if (!at(TokenKind::RParen)) {
        if (Status s = expect_kind(TokenKind::Comma); !s) return s;
      }
    }
  }

  if (at_keyword(Keyword::Select)) {
    Result<stmt::Select> select = parse_select();
    if (!select) return make_error(select.error());
    insert.source = insert_source::Query{std::move(select).value()};
    return insert;
  }
  if (Status s = expect_keyword(Keyword::Values); !s) return s;
  Result<std::vector<std::vector<Value>>> rows = parse_values_rows();
  if (!rows) return make_error(rows.error());
  insert.source = insert_source::Values{std::move(rows).value()};
  return insert;
}

// "(" values ")" rows separated by commas, at least one; a row may be empty and may end with a comma.
Result<std::vector<std::vector<Value>>> Parser::parse_values_rows() {
  std::vector<std::vector<Value>> rows;
  std::size_t width = 0;  // rows of one INSERT are mostly alike
  const std::size_t start = lexer_.offset();
  do {
    if (Status s = expect_kind(TokenKind::LParen); !s) return s;
    std::vector<Value> row;
    row.reserve(width);
    while (!at(TokenKind::RParen)) {
      // Read in place: a bulk INSERT's values are not moved from value to value on their way into the row.
      if (Status read = read_value(row.emplace_back()); !read) return read;
      if (!at(TokenKind::RParen)) {
        if (Status s = expect_kind(TokenKind::Comma); !s) return s;
      }
    }
    advance();
    width = row.size();
    rows.push_back(std::move(row));
    if (rows.size() == 1) {
      // The rest of a long VALUES list is mostly rows like the first: room for them at once.
      const std::size_t row_bytes = std::max<std::size_t>(lexer_.offset() - start, 1);
      rows.reserve(1 + std::min<std::size_t>(lexer_.remaining() / row_bytes, kMaxReservedRows));
    }
  } while (accept(TokenKind::Comma));
  return rows;
}

Result<stmt::Update> Parser::parse_update() {
  if (Status s = expect_keyword(Keyword::Update); !s) return s;
  Result<std::string> table = expect_identifier();
  if (!table) return make_error(table.error());
  if (Status s = expect_keyword(Keyword::Set); !s) return s;
  stmt::Update update{std::move(table).value(), {}, std::nullopt};
  do {
    Result<std::string> column = expect_identifier();
    if (!column) return make_error(column.error());
    if (Status s = expect(Token::op("=")); !s) return s;
    Result<Value> value = parse_value();
    if (!value) return make_error(value.error());
    update.assignments.push_back({std::move(column).value(), std::move(value).value()});
  } while (accept(TokenKind::Comma));

  Result<std::optional<Condition>> condition = parse_single_condition("UPDATE");
  if (!condition) return make_error(condition.error());
  update.condition = std::move(condition).value();
  return update;
}

Result<stmt::Delete> Parser::parse_delete() {
  if (Status s = expect_keyword(Keyword::Delete); !s) return s;
  if (Status s = expect_keyword(Keyword::From); !s) return s;
  Result<std::string> table = expect_identifier();
  if (!table) return make_error(table.error());
  Result<std::optional<Condition>> condition = parse_single_condition("DELETE");
  if (!condition) return make_error(condition.error());
  return stmt::Delete{std::move(table).value(), std::move(condition).value()};
}

// The optional WHERE of UPDATE and DELETE, which take one condition (parentheses around it allowed).
Result<std::optional<Condition>> Parser::parse_single_condition(std::string_view statement) {
  if (!accept_keyword(Keyword::Where)) return std::optional<Condition>();
  Result<std::vector<Condition>> conditions = parse_where();
  if (!conditions) return make_error(conditions.error());
  if (conditions->size() > 1) {
    return make_error(std::string(statement) + " with multiple WHERE conditions not supported yet");
  }
  // Parentheses around a lone term group nothing.
  Condition& condition = conditions->front();
  condition.open_parens = condition.close_parens = 0;
  return std::optional<Condition>(std::move(condition));
}

}  // namespace vorn::sql
