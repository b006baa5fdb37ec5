/*
 * Checks how invalid UTF-8 is measured, detected and replaced, first through the whole-string
 * functions and then through the function that looks at one sequence at a given position.
 */
#include "types/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vorn {
namespace {

TEST(Utf8, EachMaximalInvalidSubsequenceBecomesOneReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Input and expected output. E2 82 is a proper start of a sequence and becomes one replacement,
  // while 80 may not follow E0, so E0 80 AF gives three. Literals are split after some escapes
  // because a hex escape would take a following A or B as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain ascii / \x7F", "plain ascii / \x7F"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"eight ascii bytes then \xC3\xA9", "eight ascii bytes then \xC3\xA9"},
      {"A\xFF"
       "B",
       "A" + fffd + "B"},
      {"\xE2\x82"
       "A",
       fffd + "A"},                                     // cut three-byte sequence
      {"x\xF0\x9F\x98", "x" + fffd},                    // cut four-byte sequence at the end
      {"\xC0\xAF", fffd + fffd},                        // overlong form
      {"\xE0\x80\xAF", fffd + fffd + fffd},             // overlong three-byte form
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\x80\xBF", fffd + fffd},                        // stray continuation bytes
      {"long ascii run, then a stray \x80 byte", "long ascii run, then a stray " + fffd + " byte"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(utf8_lossy(bytes), text);
    // Valid input comes back unchanged, so comparing the pair also tells what the validity check
    // must answer.
    EXPECT_EQ(is_valid_utf8(bytes), bytes == text);
  }
}

TEST(Utf8, SequenceLengthGivesTheInvalidPartsLength) {
  struct Case {
    std::string bytes;
    // Where the sequence starts; the entries with 1 step over the leading "x".
    std::size_t pos;
    std::size_t length;
    std::size_t invalid_length;  // when length is 0
  };
  const Case cases[] = {
      {"a", 0, 1, 0},
      {"x\xF0\x9F\x98\x80", 1, 4, 0},
      {"x\xF0\x9F\x98", 1, 0, 3},  // cut at the end
      {"\xE2\x82"
       "A",
       0, 0, 2},
      {"\xFF", 0, 0, 1},
      {"\xF0\x8F\x80\x80", 0, 0, 1},  // overlong: already the second byte is out of range
  };
  for (const Case& c : cases) {
    std::size_t invalid_length = 0;
    EXPECT_EQ(utf8_sequence_length(c.bytes, c.pos, invalid_length), c.length);
    // The invalid length has a meaning only when no sequence was found, so it is not compared for
    // valid ones.
    if (c.length == 0) {
      EXPECT_EQ(invalid_length, c.invalid_length);
    }
  }
}

}  // namespace
}  // namespace vorn
