#include "cli/text.hpp"

#include <gtest/gtest.h>

namespace vorn::cli {
namespace {

TEST(Text, DisplayWidthCountsGraphemeClustersAsTerminalsDrawThem) {
  struct Case {
    const char* text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xCC\x81", 1},                             // e and a combining acute accent
      {"\xCC\x81", 0},                              // a lone combining mark
      {"東京", 4},                                  // East Asian Wide
      {"ＡＢ", 4},                                  // Fullwidth
      {"한", 2},                                    // a precomposed Hangul syllable
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 2},  // the same syllable from its three jamo
      {"👍", 2},                                     // emoji presentation
      {"👍🏽", 2},                              // with a skin tone
      {"👨‍👩‍👧‍👦", 2},             // four people joined by zero-width joiners
      {"🇩🇪", 2},                                    // a flag: two regional indicators
      {"🏴󠁧󠁢󠁳󠁣󠁴󠁿", 2},          // a flag of tag characters
      {"❤", 1},                                     // text presentation by default
      {"❤️", 2},                                // with variation selector 16
      {"1️⃣", 2},                               // a keycap sequence
      {"\xE2\x80\x8B", 0},                          // zero width space
      {"\xFF", 1},                                  // a stray byte shows as one replacement character
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(Text, GraphemeClustersKeepSequencesWhole) {
  EXPECT_EQ(grapheme_clusters("a👨‍👩‍👧‍👦e\xCC\x81🇩🇪"),
            (std::vector<std::string_view>{"a", "👨‍👩‍👧‍👦", "e\xCC\x81", "🇩🇪"}));
}

TEST(Text, VisibleTextEscapesEveryControlCharacter) {
  struct Case {
    std::string text;
    bool keep_line_feeds;
    std::string shown;
  };
  const Case cases[] = {
      {"plain é 東", true, "plain é 東"},
      {"\x1b[2J\x1b]0;t\x07", true, "\\x1b[2J\\x1b]0;t\\x07"},
      {"a\tb\rc\bd\x7f", true, "a\\tb\\rc\\x08d\\x7f"},
      {std::string("nul\0.", 5), true, "nul\\x00."},
      {"\xC2\x9B"
       "31m\xC2\x85",
       true, "\\u009b31m\\u0085"},               // C1 controls
      {"bad \xFF\xC3", true, "bad \\xff\\xc3"},  // bytes of ill-formed sequences
      {"two\nlines\r\nend", true, "two\nlines\r\nend"},
      {"two\nlines\r\n", false, "two\\nlines\\r\\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(visible_text(c.text, c.keep_line_feeds), c.shown) << c.text;
}

TEST(Text, TrimTakesUnicodeWhiteSpaceAndByteOrderMarkGoesOnlyAtTheStart) {
  EXPECT_EQ(trim("\t\xE3\x80\x80 SELECT 1;\xC2\xA0\r\n"), "SELECT 1;");
  EXPECT_EQ(without_byte_order_mark("\xEF\xBB\xBFSELECT"), "SELECT");
  EXPECT_EQ(without_byte_order_mark("SELECT\xEF\xBB\xBF"), "SELECT\xEF\xBB\xBF");
}

}  // namespace
}  // namespace vorn::cli
