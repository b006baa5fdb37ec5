#include "cli/table_renderer.hpp"

#include <gtest/gtest.h>

#include "cli/text.hpp"

namespace vorn::cli {
namespace {

CellRow cells(std::initializer_list<const char*> texts) {
  CellRow row;
  for (const char* text : texts) row.push_back(Cell{text});
  return row;
}

struct RenderCase {
  const char* name;
  CellRow header;
  std::vector<CellRow> rows;
  std::optional<std::size_t> max_width;
  std::string expected;
};

TEST(RenderTable, DrawsExactBordersPaddingAndWidths) {
  const std::vector<RenderCase> cases = {
      {"separator line between every two body rows",
       cells({"id", "name"}),
       {cells({"1", "NULL"}), cells({"2", "bob"})},
       std::nullopt,
       "┌────┬──────┐\n"
       "│ id ┆ name │\n"
       "╞════╪══════╡\n"
       "│ 1  ┆ NULL │\n"
       "├╌╌╌╌┼╌╌╌╌╌╌┤\n"
       "│ 2  ┆ bob  │\n"
       "└────┴──────┘"},
      {"a table that just fits is not narrowed",
       cells({"id", "name"}),
       {cells({"1", "NULL"})},
       13,
       "┌────┬──────┐\n"
       "│ id ┆ name │\n"
       "╞════╪══════╡\n"
       "│ 1  ┆ NULL │\n"
       "└────┴──────┘"},
      {"wide East Asian characters take two columns",
       cells({"名前", "x"}),
       {cells({"東京都", "1"}), cells({"a", "22"})},
       std::nullopt,
       "┌────────┬────┐\n"
       "│ 名前   ┆ x  │\n"
       "╞════════╪════╡\n"
       "│ 東京都 ┆ 1  │\n"
       "├╌╌╌╌╌╌╌╌┼╌╌╌╌┤\n"
       "│ a      ┆ 22 │\n"
       "└────────┴────┘"},
      {"combining marks take none",
       cells({"e\xCC\x81t\xC3\xA9"}),
       {},
       std::nullopt,
       "┌─────┐\n"
       "│ e\xCC\x81t\xC3\xA9 │\n"
       "╞═════╡\n"
       "└─────┘"},
      {"a line feed inside a cell starts a further line",
       cells({"h"}),
       {cells({"one\r\ntwo"})},
       std::nullopt,
       "┌─────┐\n"
       "│ h   │\n"
       "╞═════╡\n"
       "│ one │\n"
       "│ two │\n"
       "└─────┘"},
      {"rows shorter or longer than the header",
       cells({"a"}),
       {cells({"1", "2"}), cells({})},
       std::nullopt,
       "┌───┬───┐\n"
       "│ a ┆   │\n"
       "╞═══╪═══╡\n"
       "│ 1 ┆ 2 │\n"
       "├╌╌╌┼╌╌╌┤\n"
       "│   ┆   │\n"
       "└───┴───┘"},
      {"narrow columns keep their width, the wide one wraps at blanks",
       cells({"id", "text"}),
       {cells({"1", "the quick brown fox"})},
       20,
       "┌────┬─────────────┐\n"
       "│ id ┆ text        │\n"
       "╞════╪═════════════╡\n"
       "│ 1  ┆ the quick   │\n"
       "│    ┆ brown fox   │\n"
       "└────┴─────────────┘"},
      // The spare column goes to the column that lacks the most, not to the leftmost.
      {"wide columns share the room by need",
       cells({"aaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbb", "c"}),
       {},
       30,
       "┌───────────┬────────────┬───┐\n"
       "│ aaaaaaaaa ┆ bbbbbbbbbb ┆ c │\n"
       "│ aaa       ┆ bbbbbbbbbb ┆   │\n"
       "╞═══════════╪════════════╪═══╡\n"
       "└───────────┴────────────┴───┘"},
      {"words longer than the column break inside, wide characters whole",
       cells({"x"}),
       {cells({"東京都東京都東京 abcdefghijkl"})},
       13,
       "┌───────────┐\n"
       "│ x         │\n"
       "╞═══════════╡\n"
       "│ 東京都東  │\n"
       "│ 京都東京  │\n"
       "│ abcdefghi │\n"
       "│ jkl       │\n"
       "└───────────┘"},
      {"narrower than readable columns: one block of name and value lines per row",
       cells({"id", "name"}),
       {cells({"1", "pen"}), cells({"2", "a very long name indeed"})},
       16,
       "── row 1 ───────\n"
       "id   | 1\n"
       "name | pen\n"
       "── row 2 ───────\n"
       "id   | 2\n"
       "name | a very\n"
       "     | long name\n"
       "     | indeed"},
      {"control characters are drawn escaped and measured as drawn",
       cells({"a\tb"}),
       {cells({"\x1b[2J"}), cells({"x\ry\r\nz\x7f"})},
       std::nullopt,
       "┌─────────┐\n"
       "│ a\\tb    │\n"
       "╞═════════╡\n"
       "│ \\x1b[2J │\n"
       "├╌╌╌╌╌╌╌╌╌┤\n"
       "│ x\\ry    │\n"
       "│ z\\x7f   │\n"
       "└─────────┘"},
  };
  for (const RenderCase& c : cases) {
    EXPECT_EQ(render_table(c.header, c.rows, c.max_width), c.expected) << c.name;
  }
}

TEST(RenderTable, StyledHeaderTakesNoColumns) {
  const CellRow header{Cell{"h", /*bold_cyan=*/true}, Cell{"", /*bold_cyan=*/true}};
  EXPECT_EQ(render_table(header, {cells({"abc", "d"})}, std::nullopt),
            "┌─────┬───┐\n"
            "│ \x1b[1;36mh\x1b[0m   ┆   │\n"
            "╞═════╪═══╡\n"
            "│ abc ┆ d │\n"
            "└─────┴───┘");
}

// Strings whose terminal widths the old hand-written tables got wrong or that take more than one code point
// per character: every line of every table drawn from them must be exactly as wide as the others.
const std::vector<std::string> kUnicodeSamples = {
    "plain ASCII",
    "e\xCC\x81te\xCC\x81",                   // combining acute accents
    "東京都",                                // CJK
    "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB",  // a Hangul syllable from its jamo
    "👍 👍🏽",                         // emoji with and without a skin tone
    "👨‍👩‍👧‍👦",             // a family joined by zero-width joiners
    "🇩🇪🇯🇵",                                  // two flags
    "❤️ ❤",                            // with the emoji selector and without
    "1️⃣",                               // a keycap sequence
    "\x1b]0;title\x07",                      // control characters
};

TEST(RenderTable, EveryLineOfATableIsEquallyWide) {
  std::vector<CellRow> rows;
  for (const std::string& sample : kUnicodeSamples)
    rows.push_back({Cell{sample}, Cell{sample + " " + sample}});
  for (const std::optional<std::size_t> limit :
       {std::optional<std::size_t>(), std::optional<std::size_t>(24)}) {
    const std::string table = render_table(cells({"text", "twice"}), rows, limit);
    const std::vector<std::string_view> lines = split_lines(table);
    ASSERT_GT(lines.size(), 2 * kUnicodeSamples.size());
    for (std::string_view line : lines) {
      EXPECT_EQ(display_width(line), display_width(lines.front())) << line;
    }
  }
}

TEST(RenderTable, NoLineIsWiderThanTheLimit) {
  std::vector<CellRow> rows = {cells({"1", "short", "a somewhat longer text with words", "x"})};
  for (const std::string& sample : kUnicodeSamples)
    rows.push_back({Cell{"2"}, Cell{sample}, Cell{sample}, Cell{sample}});
  const CellRow header = cells({"id", "name", "description", "a header longer than most"});
  for (std::size_t limit = 8; limit <= 120; ++limit) {
    const std::string table = render_table(header, rows, limit);
    for (std::string_view line : split_lines(table)) {
      EXPECT_LE(display_width(line), limit) << "limit " << limit << ": " << line;
    }
  }
}

}  // namespace
}  // namespace vorn::cli
