#pragma once
// The lexer: statement text to tokens in one pass with one character of look-ahead.
//
// `tokenize` never fails. Characters no rule takes are dropped, an unterminated string or block comment
// runs to the end of the text, and the list always ends with exactly one EOF token, so every syntax error
// is found by the parser. Ill-formed UTF-8 bytes never reach a token: inside strings they become U+FFFD,
// elsewhere they are dropped like any other unknown character.
#include <string_view>
#include <vector>

#include "sql/parser/token.hpp"

namespace vorn::sql {

std::vector<Token> tokenize(std::string_view text);

}  // namespace vorn::sql
