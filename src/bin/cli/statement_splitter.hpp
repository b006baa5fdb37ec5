// Where statements end in a text: at each ";" that the server's lexer reads as a semicolon, that is outside
// quoted strings and comments. Pure: text in, statements out. The prompt and SOURCE scripts both use it, so
// that a ";" inside 'a;b' or after "--" never cuts a statement in two.
//
// The text is read as the server reads it: a single or a double quote opens a string that ends at the next
// quote of the same kind (no escapes; '' closes and reopens); "--" and "//" open a comment that ends after
// the next line feed; "/*" opens one that ends after the next "*/" (the opening star cannot close it). An
// unclosed string or comment runs to the end of the text.
#pragma once

#include <string_view>
#include <vector>

namespace vorn::cli {

// Where the reading stands after a part of a text.
enum class LexicalState { Text, SingleQuoted, DoubleQuoted, LineComment, BlockComment };

// The state after reading `text` from `start`. A text read in parts must be cut only next to a line feed, so
// that no "--", "//", "/*" or "*/" is cut in two.
LexicalState lexical_state_after(std::string_view text, LexicalState start = LexicalState::Text);

// The pieces of `text` between the semicolons that end statements, in order, without those semicolons; the
// piece after the last one is included (empty when the text ends with one).
std::vector<std::string_view> split_statements(std::string_view text);

// True when `text`, read from `start`, ends with a ";" that ends a statement.
bool ends_statement(std::string_view text, LexicalState start = LexicalState::Text);

}  // namespace vorn::cli
