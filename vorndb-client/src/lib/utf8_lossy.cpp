#include "lib/utf8_lossy.hpp"

#include <cstddef>
#include <string_view>

namespace vorn::client {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at `at`, or 0 with `valid_prefix` set to the number of bytes
// that belong to the broken sequence (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t at, std::size_t& valid_prefix) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  valid_prefix = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (at + i >= s.size()) return 0;
    const unsigned char b = byte(at + i);
    const bool in_range = i == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!in_range) return 0;
    valid_prefix = i + 1;
  }
  return length;
}

}  // namespace

std::string to_valid_utf8(std::string bytes) {
  const std::string_view s = bytes;
  std::size_t at = 0, prefix = 0;
  while (at < s.size()) {
    const std::size_t n = sequence_length(s, at, prefix);
    if (n == 0) break;
    at += n;
  }
  if (at == s.size()) return bytes;

  std::string text(s.substr(0, at));
  while (at < s.size()) {
    const std::size_t n = sequence_length(s, at, prefix);
    if (n == 0) {
      text += kReplacement;
      at += prefix;
    } else {
      text.append(s.substr(at, n));
      at += n;
    }
  }
  return text;
}

}  // namespace vorn::client
