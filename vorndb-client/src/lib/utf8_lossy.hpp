// Turning received payload bytes into text: a payload is never refused for its encoding.
#pragma once

#include <string>

namespace vorn::client {

// Returns the bytes as UTF-8 text in which every invalid byte sequence is replaced by one U+FFFD. An invalid
// sequence is a maximal prefix of a well-formed sequence that breaks off, or else a single byte, so the bytes
// 0x41 0xFF 0x42 read as "A\uFFFDB" and 0xE2 0x82 0x41 as "\uFFFDA".
std::string to_valid_utf8(std::string bytes);

}  // namespace vorn::client
