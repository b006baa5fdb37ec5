#pragma once
// The UTF-8 check and the lossy decoding every payload text goes through: types/utf8.hpp's, under the
// names of the packet code. Each invalid byte sequence becomes one U+FFFD.
#include <string>
#include <string_view>

#include "types/utf8.hpp"

namespace vorn::protocol {

using vorn::is_valid_utf8;

// Valid input comes back unchanged.
inline std::string decode_utf8_lossy(std::string_view bytes) { return utf8_lossy(bytes); }

}  // namespace vorn::protocol
