#pragma once
// UTF-8 checks and the one lossy decoding of the server (payload texts, stored texts and keys, names read
// from disk): each maximal invalid subsequence becomes one U+FFFD. That is the longest start of a
// well-formed sequence that could not be completed, or one stray byte, so "A\xFF" "B" gives "A", U+FFFD,
// "B" and "\xE2\x82" "A" gives U+FFFD, "A". Well-formed means the Unicode standard's table: no overlong
// forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn {

// Length of the well-formed sequence that starts at bytes[pos] (pos < bytes.size()), or 0 when it is
// ill-formed; `invalid_length` then gets the length of its maximal invalid subsequence (at least 1).
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos, std::size_t& invalid_length);

bool is_valid_utf8(std::string_view bytes);

// Valid input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorn
