/*
 * Builds, copies, compares and prints tokens. A token either views bytes kept elsewhere or owns a
 * heap block, and the view of an owned text points into that block. Equality and the debug text
 * branch on the kind first, because the payload accessors throw on a wrong one.
 */
#include "sql/parser/token.hpp"

#include <array>

#include "sql/parser/unicode_text.hpp"

namespace vorn::sql {

std::string_view token_kind_name(TokenKind kind) {
  // Indexed by the enum value, so the names must stay in TokenKind's order.
  static constexpr std::array<std::string_view, 12> kNames = {
      "Ident", "Keyword", "Literal", "Number",    "String", "Operator",
      "Comma", "LParen",  "RParen",  "Semicolon", "Period", "EOF",
  };
  return kNames[static_cast<std::size_t>(kind)];
}

Token Token::literal(Value value) {
  Token token(TokenKind::Literal);
  token.owned_ = std::make_unique<Owned>(Owned{{}, std::move(value)});
  return token;
}

Token Token::owning(TokenKind kind, std::string text) {
  Token token(kind);
  token.owned_ = std::make_unique<Owned>(Owned{std::move(text), {}});
  // Taken only after the string reached its place on the heap, since moving a short string moves
  // its bytes.
  token.text_ = token.owned_->text;
  return token;
}

Token::Token(const Token& other) : kind_(other.kind_), keyword_(other.keyword_), text_(other.text_) {
  // The copied view would dangle once the other token died, so it is pointed at the new block. A
  // borrowed token has no block and goes on sharing the outside bytes.
  if (other.owned_) {
    owned_ = std::make_unique<Owned>(*other.owned_);
    if (has_text(kind_)) text_ = owned_->text;
  }
}

Token& Token::operator=(const Token& other) {
  // The copy is finished before the move, so a failed allocation leaves this token unchanged.
  if (this != &other) *this = Token(other);
  return *this;
}

std::string Token::debug_text() const {
  std::string out(token_kind_name(kind_));
  switch (kind_) {
    case TokenKind::Ident:
    case TokenKind::Number:
    case TokenKind::String:
    case TokenKind::Operator:
      out += '(';
      append_debug_quoted(out, text());
      out += ')';
      break;
    case TokenKind::Keyword:
      out += '(';
      out += keyword_name(as_keyword());
      out += ')';
      break;
    case TokenKind::Literal:
      out += '(';
      out += as_literal().debug_string();
      out += ')';
      break;
    default:
      break;
  }
  return out;
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case TokenKind::Ident:
    case TokenKind::Number:
    case TokenKind::String:
    case TokenKind::Operator:
      return a.text() == b.text();
    case TokenKind::Keyword:
      return a.as_keyword() == b.as_keyword();
    case TokenKind::Literal:
      return a.as_literal().equals(b.as_literal());
    default:
      return true;
  }
}

}  // namespace vorn::sql
