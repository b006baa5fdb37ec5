#pragma once
// The SQL parser: one statement text to one `Statement` record, or the text of the first syntax error.
//
// Usage: `Parser(text).parse_statement()`; a session sends a failure as "Syntax Err: " + the error text.
// A Parser serves one statement and one parse_statement call; its position only moves forward, and a
// primitive that fails does not move it. It pulls the tokens from the lexer one at a time and holds only the
// current one: a reference to current() is good until the next advance, and the text must outlive the
// parser. The grammars live in ddl.cpp (CREATE, DROP, USE, BACKUP, RESTORE,
// SHOW, DESCRIBE), query.cpp (SELECT, WHERE, literals) and dml.cpp (INSERT, UPDATE, DELETE).
//
// After a complete statement only one optional ";" may follow (whitespace and comments leave no token).
// Any other token is refused with "Unexpected token after end of statement: {token}": ignored, a misspelt
// AND would drop a condition ("WHERE a > 1 ADN a < 3"), a misspelt WHERE would make an UPDATE change every
// row, and "SELECT 1; DROP TABLE t" would run only half of what was sent.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/lexer.hpp"
#include "sql/parser/statement.hpp"
#include "sql/parser/token.hpp"
#include "types/status.hpp"

namespace vorn::sql {

class Parser {
 public:
  explicit Parser(std::string_view text);

  Result<Statement> parse_statement();

  // The current token; reads as EOF at or past the end of the list.
  const Token& current() const;
  // True when the current token equals `token`; never true past the end of the list.
  bool check(const Token& token) const;
  // Consumes the current token when it equals `token`, else "Expected {token}, got {current}".
  Status expect(const Token& token);
  // An Ident gives its text as written, a Keyword its debug name upper-cased; anything else fails.
  Result<std::string> expect_identifier();

  // Definition statements, each entered on its first keyword.
  Result<Statement> parse_create();
  Result<Statement> parse_drop();
  Result<Statement> parse_use();
  Result<Statement> parse_backup();
  Result<Statement> parse_restore();
  Result<Statement> parse_show();
  Result<Statement> parse_describe();
  // Entered after the "(" of CREATE TABLE; stops before the ")".
  Result<std::vector<ColumnDef>> parse_column_defs();

  // SELECT, entered on SELECT; also the sub-select of INSERT ... SELECT.
  Result<stmt::Select> parse_select();
  // Entered after WHERE.
  Result<std::vector<Condition>> parse_where();
  // Appends the terms of a condition list, parenthesised groups flattened into it.
  Status parse_conditions(std::vector<Condition>& conditions);
  // A literal value; consumes its token.
  Result<Value> parse_value();
  // What parse_value reads, written into `out` (a row's own slot, say).
  Status read_value(Value& out);

  Result<stmt::Insert> parse_insert();
  Result<stmt::Update> parse_update();
  Result<stmt::Delete> parse_delete();

  // The number of tokens consumed.
  std::size_t pos() const { return pos_; }

 private:
  bool at_keyword(Keyword keyword) const { return current().is_keyword(keyword); }
  bool at(TokenKind kind) const { return !past_end_ && current_.is(kind); }
  // Consumes the current token when it is the keyword.
  bool accept_keyword(Keyword keyword);
  bool accept(TokenKind kind);
  void advance();
  Status expect_keyword(Keyword keyword) { return expect(Token::keyword(keyword)); }
  Status expect_kind(TokenKind kind);

  Result<std::string> parse_select_item();
  Result<std::string> parse_aggregate_item();
  Result<std::string> parse_number_item();
  Result<std::uint64_t> parse_count_clause(std::string_view clause);
  Result<Condition> parse_condition_term();
  Result<std::optional<Condition>> parse_single_condition(std::string_view statement);
  std::optional<std::string> accept_backup_name();
  Status parse_column_constraints(ColumnDef& column);
  Status parse_table_foreign_key(std::vector<ColumnDef>& columns);
  Result<ForeignKeyRef> parse_references();
  Result<std::vector<std::vector<Value>>> parse_values_rows();
  Status refuse_trailing_tokens();

  // parse_values_rows reserves at most this many rows ahead.
  static constexpr std::size_t kMaxReservedRows = 1 << 16;

  Lexer lexer_;
  Token current_;
  bool past_end_ = false;  // advanced past the EOF token
  std::size_t pos_ = 0;
};

}  // namespace vorn::sql
