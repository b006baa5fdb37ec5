#include "cli/statement_splitter.hpp"

#include <cstddef>

namespace vorn::cli {
namespace {

// The text that ends a string or a comment.
std::string_view closing_text(LexicalState state) {
  switch (state) {
    case LexicalState::SingleQuoted:
      return "'";
    case LexicalState::DoubleQuoted:
      return "\"";
    case LexicalState::LineComment:
      return "\n";
    case LexicalState::BlockComment:
      return "*/";
    case LexicalState::Text:
      break;
  }
  return {};
}

// Reads `text` from `state` and returns the state at its end; the position of every ";" that ends a statement
// goes to `statement_ends` when it is given.
LexicalState scan(std::string_view text, LexicalState state, std::vector<std::size_t>* statement_ends) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (state != LexicalState::Text) {
      const std::string_view closing = closing_text(state);
      const std::size_t found = text.find(closing, at);
      if (found == std::string_view::npos) return state;
      state = LexicalState::Text;
      at = found + closing.size();
      continue;
    }
    const char c = text[at];
    const char next = at + 1 < text.size() ? text[at + 1] : '\0';
    if (c == '\'' || c == '"') {
      state = c == '\'' ? LexicalState::SingleQuoted : LexicalState::DoubleQuoted;
      at += 1;
    } else if ((c == '-' && next == '-') || (c == '/' && next == '/')) {
      state = LexicalState::LineComment;
      at += 2;
    } else if (c == '/' && next == '*') {
      state = LexicalState::BlockComment;
      at += 2;
    } else {
      // Every other token of the server's lexer is made of ASCII letters, digits, "_", "." and operators, or
      // of non-ASCII bytes: none of them can hold a quote, a comment opener or a ";".
      if (c == ';' && statement_ends != nullptr) statement_ends->push_back(at);
      at += 1;
    }
  }
  return state;
}

}  // namespace

LexicalState lexical_state_after(std::string_view text, LexicalState start) {
  return scan(text, start, nullptr);
}

std::vector<std::string_view> split_statements(std::string_view text) {
  std::vector<std::size_t> ends;
  scan(text, LexicalState::Text, &ends);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (const std::size_t end : ends) {
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

bool ends_statement(std::string_view text, LexicalState start) {
  if (!text.ends_with(';')) return false;
  text.remove_suffix(1);
  // A ";" changes no state, so it ends a statement exactly when the text before it is read as plain text.
  return lexical_state_after(text, start) == LexicalState::Text;
}

}  // namespace vorn::cli
