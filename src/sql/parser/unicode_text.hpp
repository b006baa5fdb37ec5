#pragma once
// The Unicode services of the lexer and of token debug texts, backed by ICU: UTF-8 decoding that never
// fails, the identifier character classes, full upper-casing and the debug form of a text.
#include <cstddef>
#include <string>
#include <string_view>

#include "types/utf8.hpp"

namespace vorn::sql {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes taken from the text, at least 1
};

// Decodes the character that starts at `pos` (< text.size()). A byte that starts no well-formed UTF-8
// sequence decodes as U+FFFD with length 1.
DecodedChar decode_utf8(std::string_view text, std::size_t pos);

void append_utf8(std::string& out, char32_t code_point);

using vorn::is_valid_utf8;

// The text with every ill-formed byte replaced by U+FFFD, so that every token text is valid UTF-8.
std::string to_valid_utf8(std::string_view text);

// A non-ASCII character that starts an identifier (Unicode Alphabetic).
bool is_identifier_start(char32_t code_point);
// A non-ASCII character that continues an identifier (Unicode Alphabetic or general category N).
bool is_identifier_part(char32_t code_point);

// Full Unicode upper-case mapping, not tied to a language: "ß" becomes "SS", "ſ" becomes "S".
std::string to_upper_full(std::string_view utf8);

// Appends the text between double quotes in the usual debug form of a string: backslash escapes for
// quote, backslash, tab, CR, LF and NUL; \u{hex} for combining marks (Grapheme_Extend) and characters that
// are not printable; everything else as it stands.
void append_debug_quoted(std::string& out, std::string_view utf8);

}  // namespace vorn::sql
