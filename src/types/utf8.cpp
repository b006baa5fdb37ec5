/*
 * Checks and repairs UTF-8 on top of one step, utf8_sequence_length, which measures the sequence
 * at a position or returns 0 and says how many bytes to skip. is_valid_utf8 stops at the first 0.
 * utf8_lossy puts kReplacement in place of the skipped bytes and goes on behind them.
 */
#include "types/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vorn {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

// `pos` must be inside `bytes`, since the lead byte is read unchecked. `invalid_length` is written
// only when 0 is returned.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t pos, std::size_t& invalid_length) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[pos + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint8_t second_low = 0x80;  // the range of the second byte
  std::uint8_t second_high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; like a stray
  // continuation byte, they end in the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;   // overlong forms
    if (lead == 0xED) second_high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;   // overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    invalid_length = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    if (pos + i >= bytes.size() || byte(i) < low || byte(i) > high) {
      // Only the bytes that matched are skipped: for E2 82 41 the check fails at i = 2, so two
      // bytes are dropped and 41 is examined as the next lead.
      invalid_length = i;
      return 0;
    }
  }
  return length;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  std::size_t invalid_length = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case: eight bytes at a time.
    std::uint64_t eight;
    if (pos + sizeof eight <= bytes.size()) {
      std::memcpy(&eight, bytes.data() + pos, sizeof eight);
      // A byte outside ASCII has its top bit set, so one mask tests all eight. A mixed block, or a
      // tail shorter than eight bytes, falls through to the single-sequence step.
      if ((eight & 0x8080808080808080ull) == 0) {
        pos += sizeof eight;
        continue;
      }
    }
    const std::size_t length = utf8_sequence_length(bytes, pos, invalid_length);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string text;
  text.reserve(bytes.size() + 8);
  std::size_t run_start = 0;  // start of the valid bytes not yet copied
  std::size_t pos = 0;
  std::size_t invalid_length = 0;
  while (pos < bytes.size()) {
    const std::size_t length = utf8_sequence_length(bytes, pos, invalid_length);
    if (length != 0) {
      pos += length;
      continue;
    }
    // Copies the valid run before the bad bytes in one piece; it is empty when two invalid
    // stretches touch.
    text.append(bytes.substr(run_start, pos - run_start));
    text.append(kReplacement);
    pos += invalid_length;
    run_start = pos;
  }
  // Adds the valid tail. If the input ended in an invalid stretch, run_start equals the size and
  // substr gives an empty view.
  text.append(bytes.substr(run_start));
  return text;
}

}  // namespace vorn
