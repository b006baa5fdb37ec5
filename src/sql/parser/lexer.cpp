/*
 * Turns statement text into tokens. next() calls step() until one emits; step() picks a rule from
 * the character at pos_, and the rule moves pos_ past what it consumed. A rule that makes a token
 * leaves it in out_ and gives true, while blanks, comments and dropped characters give false and
 * the loop goes on. tokenize() drives the same lexer to the end of the text.
 */
#include "sql/parser/lexer.hpp"

#include <optional>

#include "sql/parser/unicode_text.hpp"

namespace vorn::sql {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// The cast matters where char is signed: bytes from 0x80 up would be negative there and pass as
// ASCII.
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// A keyword spelling has at most ten characters, and upper-casing never turns one character into none.
constexpr std::size_t kLongestKeyword = 10;

}  // namespace

Token Lexer::next() {
  while (pos_ < text_.size()) {
    // step() reads text_[pos_] unchecked, so the loop condition must hold before each call. Moving
    // from out_ is fine because the next emit() assigns it anew.
    if (step()) return std::move(out_);
  }
  return Token::eof();
}

bool Lexer::emit(Token token) {
  out_ = std::move(token);
  return true;
}

bool Lexer::has_next(char c) const { return pos_ + 1 < text_.size() && text_[pos_ + 1] == c; }

// Operators view their static spellings.
bool Lexer::emit_operator(std::string_view op) {
  pos_ += op.size();
  return emit(Token::borrowed(TokenKind::Operator, op));
}
bool Lexer::emit_punctuation(Token token) {
  ++pos_;
  return emit(std::move(token));
}

// Two-character operators are tried before their one-character prefixes, so "<=" is one token. A
// minus is an operator and not part of a number: "-3" gives "-" and "3", while "--3" is a comment.
bool Lexer::step() {
  const char c = text_[pos_];
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
      ++pos_;
      return false;
    case '!':
      return emit_operator(has_next('=') ? "!=" : "!");
    case '<':
      return emit_operator(has_next('>') ? "<>" : has_next('=') ? "<=" : "<");
    case '>':
      return emit_operator(has_next('=') ? ">=" : ">");
    case '=':
      return emit_operator("=");
    case '*':
      return emit_operator("*");
    case '+':
      return emit_operator("+");
    case '-':
      if (has_next('-')) return skip_line_comment();
      return emit_operator("-");
    case '/':
      if (has_next('/')) return skip_line_comment();
      if (has_next('*')) return skip_block_comment();
      return emit_operator("/");
    case ',':
      return emit_punctuation(Token::comma());
    case '(':
      return emit_punctuation(Token::lparen());
    case ')':
      return emit_punctuation(Token::rparen());
    case ';':
      return emit_punctuation(Token::semicolon());
    case '.':
      return emit_punctuation(Token::period());
    case '\'':
    case '"':
      return read_string(c);
    default:
      break;
  }
  if (is_ascii_digit(c)) return read_number();
  if (is_ascii_letter(c) || c == '_') return read_word();
  // The remaining ASCII characters are dropped but still end a word: "a#b" gives the identifiers
  // "a" and "b".
  if (is_ascii(c)) {
    ++pos_;
    return false;
  }
  // Only bytes outside ASCII get here. An unknown character is skipped by its whole decoded
  // length, so the next step does not start in its middle.
  const DecodedChar decoded = decode_utf8(text_, pos_);
  if (is_identifier_start(decoded.code_point)) return read_word();
  pos_ += decoded.length;
  return false;
}

// Skips up to and including the next line feed.
bool Lexer::skip_line_comment() {
  const std::size_t end = text_.find('\n', pos_ + 2);
  pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  return false;
}

// The star that opens the comment cannot close it: the search for "*/" starts after "/*".
bool Lexer::skip_block_comment() {
  const std::size_t end = text_.find("*/", pos_ + 2);
  pos_ = end == std::string_view::npos ? text_.size() : end + 2;
  return false;
}

// The string ends at the next quote of the kind that opened it, so the other kind can stand
// inside: "it's" in double quotes is one string. A backslash has no special meaning.
bool Lexer::read_string(char quote) {
  const std::size_t start = pos_ + 1;
  const std::size_t end = text_.find(quote, start);
  const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
  const std::string_view body = text_.substr(start, stop - start);
  pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  // Valid text is viewed in place. Repaired text is a new string that is not part of text_, so it
  // cannot be borrowed from there.
  return is_valid_utf8(body) ? emit(Token::borrowed(TokenKind::String, body))
                             : emit(Token::string(to_valid_utf8(body)));
}

// Takes digits and dots in any mix, so "1.2.3" is one Number token; its form is not checked here.
bool Lexer::read_number() {
  const std::size_t start = pos_;
  while (pos_ < text_.size() && (is_ascii_digit(text_[pos_]) || text_[pos_] == '.')) ++pos_;
  return emit(Token::borrowed(TokenKind::Number, text_.substr(start, pos_ - start)));
}

// step() has already accepted the first character, so the word is not empty. The length is counted
// in characters because the keyword limit is, and a character outside ASCII takes several bytes.
bool Lexer::read_word() {
  const std::size_t start = pos_;
  std::size_t characters = 0;
  bool ascii_only = true;
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (is_ascii(c)) {
      if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') break;
      ++pos_;
    } else {
      const DecodedChar decoded = decode_utf8(text_, pos_);
      if (!is_identifier_part(decoded.code_point)) break;
      ascii_only = false;
      pos_ += decoded.length;
    }
    ++characters;
  }
  const std::string_view word = text_.substr(start, pos_ - start);
  if (characters <= kLongestKeyword) {
    // ASCII words, the common case, are upper-cased in a buffer on the stack. Other words may
    // still spell a keyword once upper-cased, so they are looked up too.
    if (auto keyword = ascii_only ? ascii_keyword(word) : keyword_for_spelling(to_upper_full(word))) {
      return emit(Token::keyword(*keyword));
    }
  }
  return emit(Token::borrowed(TokenKind::Ident, word));
}

// An ASCII word has as many bytes as characters, so it fits the buffer.
std::optional<Keyword> Lexer::ascii_keyword(std::string_view word) {
  // Relies on read_word() to pass at most kLongestKeyword characters. The buffer has no
  // terminator, hence the explicit length in the view.
  char upper[kLongestKeyword];
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return keyword_for_spelling(std::string_view(upper, word.size()));
}

std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  // Guesses one token per six bytes, plus the EOF: 60 bytes reserve 11. A low guess only costs a
  // reallocation.
  tokens.reserve(text.size() / 6 + 1);
  Lexer lexer(text);
  do {
    tokens.push_back(lexer.next());
  } while (!tokens.back().is(TokenKind::Eof));
  return tokens;
}

}  // namespace vorn::sql
