#pragma once
// One lexical token of a statement. Tokens own their texts; copying a token copies its text or value.
// The debug text (`debug_text`) is shown to users inside the parser's error messages, so its form is fixed:
//   Ident("orders")  Keyword(BackUp)  Literal(Int(5))  Number("1.5")  String("a\"b")  Operator("<=")
//   Comma  LParen  RParen  Semicolon  Period  EOF
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "sql/parser/keyword.hpp"
#include "types/value.hpp"

namespace vorn::sql {

// The token variants, in their fixed order.
enum class TokenKind : std::uint8_t {
  Ident,
  Keyword,
  Literal,  // never made by the lexer
  Number,
  String,
  Operator,
  Comma,
  LParen,
  RParen,
  Semicolon,
  Period,
  Eof,
};

class Token {
 public:
  static Token ident(std::string text) { return Token(TokenKind::Ident, std::move(text)); }
  static Token keyword(Keyword keyword) { return Token(TokenKind::Keyword, keyword); }
  static Token literal(Value value) { return Token(TokenKind::Literal, std::move(value)); }
  static Token number(std::string text) { return Token(TokenKind::Number, std::move(text)); }
  static Token string(std::string text) { return Token(TokenKind::String, std::move(text)); }
  static Token op(std::string text) { return Token(TokenKind::Operator, std::move(text)); }
  static Token comma() { return Token(TokenKind::Comma); }
  static Token lparen() { return Token(TokenKind::LParen); }
  static Token rparen() { return Token(TokenKind::RParen); }
  static Token semicolon() { return Token(TokenKind::Semicolon); }
  static Token period() { return Token(TokenKind::Period); }
  static Token eof() { return Token(TokenKind::Eof); }

  TokenKind kind() const { return kind_; }
  bool is(TokenKind kind) const { return kind_ == kind; }
  bool is_keyword(Keyword keyword) const { return kind_ == TokenKind::Keyword && as_keyword() == keyword; }
  bool is_operator(std::string_view text) const {
    return kind_ == TokenKind::Operator && this->text() == text;
  }

  // The text of an Ident, Number, String or Operator token.
  const std::string& text() const { return std::get<std::string>(payload_); }
  Keyword as_keyword() const { return std::get<Keyword>(payload_); }
  const Value& as_literal() const { return std::get<Value>(payload_); }

  std::string debug_text() const;

  // Same variant and equal payloads: texts byte for byte, literals by Value equality.
  friend bool operator==(const Token& a, const Token& b);

 private:
  using Payload = std::variant<std::monostate, std::string, Keyword, Value>;
  explicit Token(TokenKind kind) : kind_(kind) {}
  Token(TokenKind kind, std::string text) : kind_(kind), payload_(std::move(text)) {}
  Token(TokenKind kind, Keyword keyword) : kind_(kind), payload_(keyword) {}
  Token(TokenKind kind, Value value) : kind_(kind), payload_(std::move(value)) {}

  TokenKind kind_;
  Payload payload_;
};

std::string_view token_kind_name(TokenKind kind);

inline std::ostream& operator<<(std::ostream& out, const Token& token) { return out << token.debug_text(); }

}  // namespace vorn::sql
