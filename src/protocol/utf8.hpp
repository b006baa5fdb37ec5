#pragma once
// UTF-8 checks and the lossy decoding every payload text goes through: each invalid byte sequence becomes
// one U+FFFD. An invalid sequence is the longest start of a well-formed sequence that could not be
// completed, or one stray byte (so "A\xFF" "B" gives "A", U+FFFD, "B" and "\xE2\x82" "A" gives U+FFFD, "A").
#include <string>
#include <string_view>

namespace vorn::protocol {

bool is_valid_utf8(std::string_view bytes);

// Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace vorn::protocol
