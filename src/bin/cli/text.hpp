// UTF-8 text helpers of the shell: code points, user-perceived characters and their terminal widths, control
// characters made visible, white space and lines. The Unicode properties come from ICU.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

// Decodes the code point at `at` and moves `at` past it; an ill-formed sequence gives nothing and moves `at`
// past its longest ill-formed start (at least one byte).
std::optional<char32_t> decode_code_point(std::string_view text, std::size_t& at);
bool is_valid_utf8(std::string_view text);

// The text cut into grapheme clusters (what a reader sees as one character: a base with its combining marks,
// an emoji sequence joined by zero-width joiners, a flag), in order.
std::vector<std::string_view> grapheme_clusters(std::string_view text);
// Terminal columns of one grapheme cluster: 2 for East Asian Wide and Fullwidth characters and for emoji
// shown as pictures (emoji presentation, or a variation selector 16), 0 for a lone combining mark, format or
// control character, else 1.
std::size_t cluster_width(std::string_view cluster);
// Terminal columns of a text: the sum over its grapheme clusters.
std::size_t display_width(std::string_view text);

// The text with every control character (C0, DEL, C1) and every byte of an ill-formed sequence written in a
// visible escaped form, so that no text from outside can steer the terminal: "\t" and "\r" for tab and
// carriage return, "\x1b" for other C0 characters, DEL and stray bytes, "\u009b" for C1 characters. Line
// feeds (with a carriage return right before one) stay when `keep_line_feeds`, so that a multi-line text
// keeps its own layout; else they are written "\n".
std::string visible_text(std::string_view text, bool keep_line_feeds = true);

// The text without Unicode white space at either end.
std::string_view trim(std::string_view text);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// The lines of a text, split at line feeds; a carriage return right before a line feed is removed, and a
// final line feed does not start another line.
std::vector<std::string_view> split_lines(std::string_view text);

// The text without the UTF-8 byte-order mark it may begin with.
std::string_view without_byte_order_mark(std::string_view text);

}  // namespace vorn::cli
