#pragma once
// The lexer: statement text to tokens in one pass with one character of look-ahead.
//
// Lexing never fails. Characters no rule takes are dropped, an unterminated string or block comment runs to
// the end of the text, and the tokens always end with exactly one EOF token, so every syntax error is found
// by the parser. Ill-formed UTF-8 bytes never reach a token: inside strings they become U+FFFD, elsewhere
// they are dropped like any other unknown character.
//
// Tokens view the text's bytes where they can (token.hpp), so the text must outlive them. The parser pulls
// tokens one at a time from a Lexer; `tokenize` gives the whole list.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "sql/parser/token.hpp"

namespace vorn::sql {

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // The next token; EOF at the end of the text, and again on every later call.
  Token next();
  // Bytes of the text read so far, and left.
  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return text_.size() - pos_; }

 private:
  bool has_next(char c) const;
  // The emitting steps give true: out_ holds the token they made.
  bool emit(Token token);
  bool emit_operator(std::string_view op);
  bool emit_punctuation(Token token);
  // Consumes one character or token's worth of text, emitting at most one token; true when it emitted one.
  bool step();
  bool skip_line_comment();
  bool skip_block_comment();
  bool read_string(char quote);
  bool read_number();
  bool read_word();
  static std::optional<Keyword> ascii_keyword(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  Token out_ = Token::eof();
};

std::vector<Token> tokenize(std::string_view text);

}  // namespace vorn::sql
