// UTF-8 text helpers of the shell: code points, terminal column widths, white space and lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

// Decodes the code point at `at` and moves `at` past it; an invalid byte gives nothing and moves on by one.
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& at);
bool is_valid_utf8(std::string_view text);

// Terminal columns of a code point: 2 for wide and fullwidth East Asian characters (and emoji shown wide), 0
// for combining marks, zero-width characters and controls, else 1.
std::size_t code_point_width(char32_t code_point);
// Terminal columns of a text; an invalid byte counts as one column (it shows as a replacement character).
std::size_t display_width(std::string_view text);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// The lines of a text, split at line feeds; a carriage return right before a line feed is removed, and a
// final line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vorn::cli
