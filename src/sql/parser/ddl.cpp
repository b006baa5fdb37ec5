// CREATE, DROP, USE, BACKUP, RESTORE, SHOW and DESCRIBE.
#include "sql/parser/parser.hpp"

namespace vorn::sql {
namespace {

// Folds only A to Z, so the result does not depend on the locale and bytes outside ASCII must
// match exactly. "Backups" equals "BACKUPS"; texts of different length are refused before any
// character is read.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Looks at the token without consuming it, so the caller must advance once it has a type. Two
// spellings may share a type, as Bool and Boolean do. Any other token, a plain identifier
// included, gives nullopt, which parse_column_defs reports as a missing data type.
std::optional<DataType> data_type_of(const Token& token) {
  if (!token.is(TokenKind::Keyword)) return std::nullopt;
  switch (token.as_keyword()) {
    case Keyword::Int:
      return DataType::Int;
    case Keyword::Serial:
      return DataType::Serial;
    case Keyword::Float:
      return DataType::Float;
    case Keyword::Double:
      return DataType::Double;
    case Keyword::Bool:
    case Keyword::Boolean:
      return DataType::Bool;
    case Keyword::Text:
    case Keyword::String:
      return DataType::Text;
    case Keyword::Timestamp:
      return DataType::Timestamp;
    case Keyword::UUID:
      return DataType::UUID;
    default:
      return std::nullopt;
  }
}

// The statement record `S` of one name, or the error of reading it.
template <typename S>
Result<Statement> named(Result<std::string> name) {
  // The error has to be passed on first: the next line moves the value out, and a failed result
  // has none.
  if (!name) return make_error(name.error());
  return Statement(S{std::move(name).value()});
}

}  // namespace

// Each accepted keyword commits to its branch: from there on a mismatch is an error, and no other
// form of CREATE is tried. Names are only read here; whether they already exist is not looked up.
Result<Statement> Parser::parse_create() {
  if (Status s = expect_keyword(Keyword::Create); !s) return s;
  if (accept_keyword(Keyword::Database)) return named<stmt::CreateDatabase>(expect_identifier());
  if (accept_keyword(Keyword::Table)) {
    Result<std::string> name = expect_identifier();
    if (!name) return make_error(name.error());
    if (Status s = expect_kind(TokenKind::LParen); !s) return s;
    Result<std::vector<ColumnDef>> columns = parse_column_defs();
    if (!columns) return make_error(columns.error());
    // parse_column_defs leaves the ")" unread and also stops at the end of the text, so a list
    // that is never closed is refused here. "CREATE TABLE t ()" passes with no columns.
    if (Status s = expect_kind(TokenKind::RParen); !s) return s;
    return Statement(stmt::CreateTable{std::move(name).value(), std::move(columns).value()});
  }
  if (accept_keyword(Keyword::User)) {
    Result<std::string> username = expect_identifier();
    if (!username) return make_error(username.error());
    // WITH is optional but PASSWORD is not: after WITH it is expected, and without WITH the
    // condition of the else branch consumes it.
    if (accept_keyword(Keyword::With)) {
      if (Status s = expect_keyword(Keyword::Password); !s) return s;
    } else if (!accept_keyword(Keyword::Password)) {
      return make_error("Expected WITH PASSWORD or PASSWORD");
    }
    // Stricter than expect_identifier: a bare word that is a keyword is refused as a password and
    // has to be quoted.
    if (!at(TokenKind::Ident) && !at(TokenKind::String))
      return make_error("Expected password identifier or string");
    // Copied before advance(), which replaces the current token.
    std::string password(current().text());
    advance();
    return Statement(stmt::CreateUser{std::move(username).value(), std::move(password)});
  }
  return make_error("Expected DATABASE, TABLE, or USER after CREATE");
}

// Reads entries up to the ")" without consuming it. An entry is a column or a table-level FOREIGN
// KEY, which adds no column but changes one already in the list. Each pass consumes a token or
// returns an error, so the loop ends.
Result<std::vector<ColumnDef>> Parser::parse_column_defs() {
  std::vector<ColumnDef> columns;
  while (!at(TokenKind::RParen) && !at(TokenKind::Eof)) {
    // FOREIGN at the start of an entry is taken as a constraint, so it cannot name a column. Other
    // keywords can, because expect_identifier accepts them.
    if (at_keyword(Keyword::Foreign)) {
      if (Status s = parse_table_foreign_key(columns); !s) return s;
    } else {
      Result<std::string> name = expect_identifier();
      if (!name) return make_error(name.error());
      std::optional<DataType> type = data_type_of(current());
      if (!type) return make_error("Expected data type");
      advance();
      ColumnDef column;
      column.name = std::move(name).value();
      column.data_type = *type;
      // Constraints belong to the local column, which joins the list only when complete. A later
      // table-level FOREIGN KEY can then find it by name.
      if (Status s = parse_column_constraints(column); !s) return s;
      columns.push_back(std::move(column));
    }
    // Commas between definitions are optional, and one may stand before the ")".
    accept(TokenKind::Comma);
    if (at(TokenKind::RParen)) break;
  }
  return columns;
}

// Takes constraints in any order until a token starts neither kind, and leaves that token to the
// caller. "id INT PRIMARY KEY, ..." sets is_primary and stops at the comma. A repeated FOREIGN KEY
// replaces the earlier reference.
Status Parser::parse_column_constraints(ColumnDef& column) {
  for (;;) {
    if (accept_keyword(Keyword::Primary)) {
      // KEY may be left out after PRIMARY, so the result of accept_keyword is not checked; after
      // FOREIGN it is required.
      accept_keyword(Keyword::Key);
      column.is_primary = true;
    } else if (accept_keyword(Keyword::Foreign)) {
      if (Status s = expect_keyword(Keyword::Key); !s) return s;
      if (accept(TokenKind::LParen)) {
        Result<std::string> ignored = expect_identifier();
        if (!ignored) return ignored.status();
        if (Status s = expect_kind(TokenKind::RParen); !s) return s;
      }
      Result<ForeignKeyRef> reference = parse_references();
      if (!reference) return reference.status();
      column.foreign = std::move(reference).value();
    } else {
      return Status::ok();
    }
  }
}

// Attaches the reference to a column already read, so the constraint must stand after the
// definition of its column. It has the same effect as FOREIGN KEY written on the column itself.
Status Parser::parse_table_foreign_key(std::vector<ColumnDef>& columns) {
  if (Status s = expect_keyword(Keyword::Foreign); !s) return s;
  if (Status s = expect_keyword(Keyword::Key); !s) return s;
  if (Status s = expect_kind(TokenKind::LParen); !s) return s;
  Result<std::string> name = expect_identifier();
  if (!name) return name.status();
  if (Status s = expect_kind(TokenKind::RParen); !s) return s;
  Result<ForeignKeyRef> reference = parse_references();
  if (!reference) return reference.status();
  for (ColumnDef& column : columns) {
    // An exact comparison: identifiers keep their case, so "Id" does not match "id". A name that
    // is a keyword arrives upper-cased on both sides and matches however it was typed.
    if (column.name == *name) {
      // The reference is moved out at most once, since the function returns right after the first
      // match.
      column.foreign = std::move(reference).value();
      return Status::ok();
    }
  }
  return Status::error("Foreign key constraint references unknown column '" + *name + "'");
}

// REFERENCES table ( column )
Result<ForeignKeyRef> Parser::parse_references() {
  // Exactly one column can be referenced, and its name must be written out. Neither name is looked
  // up here.
  if (Status s = expect_keyword(Keyword::References); !s) return s;
  Result<std::string> table = expect_identifier();
  if (!table) return make_error(table.error());
  if (Status s = expect_kind(TokenKind::LParen); !s) return s;
  Result<std::string> column = expect_identifier();
  if (!column) return make_error(column.error());
  if (Status s = expect_kind(TokenKind::RParen); !s) return s;
  return ForeignKeyRef{std::move(table).value(), std::move(column).value()};
}

Result<Statement> Parser::parse_drop() {
  if (Status s = expect_keyword(Keyword::Drop); !s) return s;
  if (accept_keyword(Keyword::Database)) return named<stmt::DropDatabase>(expect_identifier());
  if (accept_keyword(Keyword::Table)) return named<stmt::DropTable>(expect_identifier());
  if (accept_keyword(Keyword::User)) return named<stmt::DropUser>(expect_identifier());
  return make_error("Expected DATABASE, TABLE, or USER after DROP");
}

Result<Statement> Parser::parse_use() {
  if (Status s = expect_keyword(Keyword::Use); !s) return s;
  return named<stmt::Use>(expect_identifier());
}

// Only a quoted text names a backup; a bare word is left alone for the trailing tokens.
std::optional<std::string> Parser::accept_backup_name() {
  if (!at(TokenKind::String)) return std::nullopt;
  std::string name(current().text());
  advance();
  return name;
}

Result<Statement> Parser::parse_backup() {
  if (Status s = expect_keyword(Keyword::BackUp); !s) return s;
  // Without a quoted name the record holds nullopt. In "BACKUP nightly" the bare word stays
  // unread, and parse_statement then refuses it as a trailing token.
  return Statement(stmt::Backup{accept_backup_name()});
}

Result<Statement> Parser::parse_restore() {
  if (Status s = expect_keyword(Keyword::Restore); !s) return s;
  return Statement(stmt::Restore{accept_backup_name()});
}

Result<Statement> Parser::parse_show() {
  if (Status s = expect_keyword(Keyword::Show); !s) return s;
  if (accept_keyword(Keyword::Databases)) return Statement(stmt::ShowDatabases{});
  if (accept_keyword(Keyword::Tables)) return Statement(stmt::ShowTables{});
  // BACKUPS has no entry in the keyword table, so the lexer gives it as an identifier in the case
  // it was typed; hence the comparison that ignores case.
  if (at(TokenKind::Ident) && equals_ignoring_ascii_case(current().text(), "BACKUPS")) {
    advance();
    return Statement(stmt::ShowBackups{});
  }
  return make_error("Expected DATABASES, TABLES, or BACKUPS after SHOW");
}

Result<Statement> Parser::parse_describe() {
  // parse_statement sends both spellings here. The error is put together by hand because
  // expect_keyword takes a single keyword; its text names only the long form.
  if (!accept_keyword(Keyword::Describe) && !accept_keyword(Keyword::Desc)) {
    return make_error("Expected " + Token::keyword(Keyword::Describe).debug_text() + ", got " +
                      current().debug_text());
  }
  return named<stmt::Describe>(expect_identifier());
}

}  // namespace vorn::sql
