/*
 * Drives the parsing of one statement and moves through its tokens. parse_statement() picks a
 * parse function by the first keyword, then allows one semicolon and nothing more. Those functions
 * share a cursor of one token, current_, which advance() refills from lexer_; the accept functions
 * consume on a match only, and the expect functions turn a mismatch into an error.
 */
#include "sql/parser/parser.hpp"

#include "sql/parser/lexer.hpp"

namespace vorn::sql {
namespace {

// Static because current() returns a reference, which must outlive the call.
const Token& eof_token() {
  static const Token kEof = Token::eof();
  return kEof;
}

std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

template <typename T>
Result<Statement> as_statement(Result<T> result) {
  if (!result) return make_error(result.error());
  return Statement(std::move(result).value());
}

}  // namespace

// Members are initialised in the order of their declaration, so lexer_ must be declared before
// current_, which takes the first token from it.
Parser::Parser(std::string_view text) : lexer_(text), current_(lexer_.next()) {}

const Token& Parser::current() const { return past_end_ ? eof_token() : current_; }

// Matches nothing past the end, not even EOF, although current() still shows an EOF there for
// messages.
bool Parser::check(const Token& token) const { return !past_end_ && current_ == token; }

void Parser::advance() {
  ++pos_;
  if (past_end_) return;
  // The EOF token stays current until one more advance() steps past it; after that the lexer is
  // not called again.
  if (current_.is(TokenKind::Eof)) {
    past_end_ = true;  // the lexer's only EOF is the last token
  } else {
    current_ = lexer_.next();
  }
}

Status Parser::expect(const Token& token) {
  if (check(token)) {
    advance();
    return Status::ok();
  }
  return Status::error("Expected " + token.debug_text() + ", got " + current().debug_text());
}

Status Parser::expect_kind(TokenKind kind) {
  if (accept(kind)) return Status::ok();
  return Status::error("Expected " + std::string(token_kind_name(kind)) + ", got " + current().debug_text());
}

bool Parser::accept_keyword(Keyword keyword) {
  if (!at_keyword(keyword)) return false;
  advance();
  return true;
}

bool Parser::accept(TokenKind kind) {
  if (!at(kind)) return false;
  advance();
  return true;
}

// Keywords are accepted as names too, in upper case, while identifiers keep the case they were
// typed in: "orders" stays as it is, "user" becomes "USER".
Result<std::string> Parser::expect_identifier() {
  const Token& token = current();
  if (token.is(TokenKind::Ident)) {
    // The copy must come before advance(), because token refers to current_, which advance()
    // overwrites.
    std::string name(token.text());
    advance();
    return name;
  }
  if (token.is(TokenKind::Keyword)) {
    std::string name = upper_ascii(keyword_name(token.as_keyword()));
    advance();
    return name;
  }
  return make_error("Expected identifier, got " + token.debug_text());
}

Result<Statement> Parser::parse_statement() {
  while (at(TokenKind::Eof)) advance();
  // Empty text holds only the EOF, which the loop above steps past. A lone ";" is a token and
  // fails below as an unknown statement.
  if (past_end_) return make_error("Empty statement");

  // Refers to the current token, so it must not be read once a parse function has advanced.
  const Token& first = current();
  // A placeholder: each case below assigns a result or returns.
  Result<Statement> result = make_error("");
  if (first.is(TokenKind::Keyword)) {
    switch (first.as_keyword()) {
      case Keyword::Create:
        result = parse_create();
        break;
      case Keyword::Drop:
        result = parse_drop();
        break;
      case Keyword::Use:
        result = parse_use();
        break;
      case Keyword::Insert:
        result = as_statement(parse_insert());
        break;
      case Keyword::Select:
        result = as_statement(parse_select());
        break;
      case Keyword::Update:
        result = as_statement(parse_update());
        break;
      case Keyword::Delete:
        result = as_statement(parse_delete());
        break;
      case Keyword::BackUp:
        result = parse_backup();
        break;
      case Keyword::Restore:
        result = parse_restore();
        break;
      case Keyword::Show:
        result = parse_show();
        break;
      case Keyword::Describe:
      case Keyword::Desc:
        result = parse_describe();
        break;
      default:
        return make_error("Unknown statement starting with: " + first.debug_text());
    }
  } else {
    return make_error("Unknown statement starting with: " + first.debug_text());
  }
  // Returned first, so the error of the statement itself is not replaced by one about the tokens
  // left behind it.
  if (!result) return result;

  // Takes one semicolon at most: in "DROP TABLE t;;" the second is refused as a trailing token.
  accept(TokenKind::Semicolon);
  if (Status refused = refuse_trailing_tokens(); !refused) return make_error(refused.message());
  return result;
}

Status Parser::refuse_trailing_tokens() {
  if (at(TokenKind::Eof)) return Status::ok();
  return Status::error("Unexpected token after end of statement: " + current().debug_text());
}

}  // namespace vorn::sql
