// Fuzzes the lexer and the parser with arbitrary statement text. Besides not crashing, the lexer must end
// every list with exactly one EOF and give only valid UTF-8 texts, and every error must be a non-empty text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sql/parser/lexer.hpp"
#include "sql/parser/parser.hpp"
#include "sql/parser/unicode_text.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::vector<vorn::sql::Token> tokens = vorn::sql::tokenize(text);
  require(!tokens.empty() && tokens.back().is(vorn::sql::TokenKind::Eof));
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    const vorn::sql::Token& token = tokens[i];
    require(!token.is(vorn::sql::TokenKind::Eof) && !token.is(vorn::sql::TokenKind::Literal));
    const bool has_text = token.is(vorn::sql::TokenKind::Ident) || token.is(vorn::sql::TokenKind::Number) ||
                          token.is(vorn::sql::TokenKind::String) || token.is(vorn::sql::TokenKind::Operator);
    if (has_text) require(vorn::sql::is_valid_utf8(token.text()));
    require(vorn::sql::is_valid_utf8(token.debug_text()));
  }

  vorn::Result<vorn::sql::Statement> result = vorn::sql::Parser(text).parse_statement();
  if (!result) require(!result.error().empty());
  return 0;
}
