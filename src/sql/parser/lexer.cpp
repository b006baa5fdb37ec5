#include "sql/parser/lexer.hpp"

#include "sql/parser/unicode_text.hpp"

namespace vorn::sql {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// A keyword spelling has at most ten characters, and upper-casing never turns one character into none.
constexpr std::size_t kLongestKeyword = 10;

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  std::vector<Token> run() {
    // Statements average well over six bytes a token; this spares most of the vector's regrowth.
    tokens_.reserve(text_.size() / 6 + 1);
    while (pos_ < text_.size()) step();
    tokens_.push_back(Token::eof());
    return std::move(tokens_);
  }

 private:
  bool has_next(char c) const { return pos_ + 1 < text_.size() && text_[pos_ + 1] == c; }

  void emit_operator(std::string_view op) {
    tokens_.push_back(Token::op(std::string(op)));
    pos_ += op.size();
  }
  void emit_punctuation(Token token) {
    tokens_.push_back(std::move(token));
    ++pos_;
  }

  void step() {
    const char c = text_[pos_];
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        ++pos_;
        return;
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
    if (is_ascii(c)) {
      ++pos_;
      return;
    }
    const DecodedChar decoded = decode_utf8(text_, pos_);
    if (is_identifier_start(decoded.code_point)) return read_word();
    pos_ += decoded.length;
  }

  // Skips up to and including the next line feed.
  void skip_line_comment() {
    const std::size_t end = text_.find('\n', pos_ + 2);
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  // The star that opens the comment cannot close it: the search for "*/" starts after "/*".
  void skip_block_comment() {
    const std::size_t end = text_.find("*/", pos_ + 2);
    pos_ = end == std::string_view::npos ? text_.size() : end + 2;
  }

  void read_string(char quote) {
    const std::size_t start = pos_ + 1;
    const std::size_t end = text_.find(quote, start);
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    tokens_.push_back(Token::string(to_valid_utf8(text_.substr(start, stop - start))));
    pos_ = end == std::string_view::npos ? text_.size() : end + 1;
  }

  void read_number() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && (is_ascii_digit(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    tokens_.push_back(Token::number(std::string(text_.substr(start, pos_ - start))));
  }

  void read_word() {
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
      if (auto keyword = keyword_for_spelling(upper_case(word, ascii_only))) {
        tokens_.push_back(Token::keyword(*keyword));
        return;
      }
    }
    tokens_.push_back(Token::ident(std::string(word)));
  }

  static std::string upper_case(std::string_view word, bool ascii_only) {
    if (!ascii_only) return to_upper_full(word);
    std::string upper(word);
    for (char& c : upper) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace vorn::sql
