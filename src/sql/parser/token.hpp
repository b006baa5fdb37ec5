#pragma once
// One lexical token of a statement. A token the lexer makes views the statement's own bytes wherever its
// text is exactly those bytes (identifiers, numbers, operators, strings that are valid UTF-8), so it must not
// outlive the statement text; a string whose ill-formed bytes were replaced, and every token made by the
// factories below, owns its text.
// The debug text (`debug_text`) is shown to users inside the parser's error messages, so its form is fixed:
//   Ident("orders")  Keyword(BackUp)  Literal(Int(5))  Number("1.5")  String("a\"b")  Operator("<=")
//   Comma  LParen  RParen  Semicolon  Period  EOF
#include <cstdint>
#include <memory>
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
  static Token ident(std::string text) { return owning(TokenKind::Ident, std::move(text)); }
  static Token keyword(Keyword keyword) { return Token(TokenKind::Keyword, keyword); }
  static Token literal(Value value);
  static Token number(std::string text) { return owning(TokenKind::Number, std::move(text)); }
  static Token string(std::string text) { return owning(TokenKind::String, std::move(text)); }
  static Token op(std::string text) { return owning(TokenKind::Operator, std::move(text)); }
  // Ident, Number, String or Operator viewing bytes that outlive the token (the statement, a literal).
  static Token borrowed(TokenKind kind, std::string_view text) { return Token(kind, text); }
  static Token comma() { return Token(TokenKind::Comma); }
  static Token lparen() { return Token(TokenKind::LParen); }
  static Token rparen() { return Token(TokenKind::RParen); }
  static Token semicolon() { return Token(TokenKind::Semicolon); }
  static Token period() { return Token(TokenKind::Period); }
  static Token eof() { return Token(TokenKind::Eof); }

  Token(const Token& other);
  Token& operator=(const Token& other);
  Token(Token&&) noexcept = default;
  Token& operator=(Token&&) noexcept = default;
  ~Token() = default;

  TokenKind kind() const { return kind_; }
  bool is(TokenKind kind) const { return kind_ == kind; }
  bool is_keyword(Keyword keyword) const { return kind_ == TokenKind::Keyword && keyword_ == keyword; }
  bool is_operator(std::string_view text) const { return kind_ == TokenKind::Operator && text_ == text; }

  // The text of an Ident, Number, String or Operator token; the payload accessors throw
  // std::bad_variant_access on a token of another kind.
  std::string_view text() const {
    if (!has_text(kind_)) throw std::bad_variant_access();
    return text_;
  }
  Keyword as_keyword() const {
    if (kind_ != TokenKind::Keyword) throw std::bad_variant_access();
    return keyword_;
  }
  const Value& as_literal() const {
    if (kind_ != TokenKind::Literal) throw std::bad_variant_access();
    return owned_->value;
  }

  std::string debug_text() const;

  // Same variant and equal payloads: texts byte for byte, literals by Value equality.
  friend bool operator==(const Token& a, const Token& b);

 private:
  // What a token owns: the text of a token made from a std::string, or a literal's value. It sits on the
  // heap, so text_ keeps pointing into it when the token moves.
  struct Owned {
    std::string text;
    Value value;
  };
  static bool has_text(TokenKind kind) {
    return kind == TokenKind::Ident || kind == TokenKind::Number || kind == TokenKind::String ||
           kind == TokenKind::Operator;
  }
  static Token owning(TokenKind kind, std::string text);
  explicit Token(TokenKind kind) : kind_(kind) {}
  Token(TokenKind kind, Keyword keyword) : kind_(kind), keyword_(keyword) {}
  Token(TokenKind kind, std::string_view text) : kind_(kind), text_(text) {}

  // Lexer tokens are moved several times each: every member here moves as a plain copy.
  TokenKind kind_;
  Keyword keyword_{};
  std::string_view text_;
  std::unique_ptr<Owned> owned_;
};

std::string_view token_kind_name(TokenKind kind);

inline std::ostream& operator<<(std::ostream& out, const Token& token) { return out << token.debug_text(); }

}  // namespace vorn::sql
