/*
 * Shortens text by counting the bytes that start a character and cutting just before the first one
 * over the limit.
 */
#include "types/log_text.hpp"

namespace vorn::log {
namespace {

bool continues_a_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string bounded(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (continues_a_character(text[i])) continue;
    // With max_chars 2, "abc" stops at i = 2 and gives "ab...[cut: 3 bytes]", while "ab" passes
    // whole.
    if (chars == max_chars) {
      return std::string(text.substr(0, i)) + "...[cut: " + std::to_string(text.size()) + " bytes]";
    }
    ++chars;
  }
  return std::string(text);
}

}  // namespace vorn::log
