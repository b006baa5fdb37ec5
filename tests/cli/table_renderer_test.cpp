#include "cli/table_renderer.hpp"

#include <gtest/gtest.h>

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
      {"wide columns share the room, the odd column going left",
       cells({"aaaaaaaaaa", "bbbbbbbbbb"}),
       {},
       18,
       "┌────────┬───────┐\n"
       "│ aaaaaa ┆ bbbbb │\n"
       "│ aaaa   ┆ bbbbb │\n"
       "╞════════╪═══════╡\n"
       "└────────┴───────┘"},
      {"words longer than the column break inside, wide characters whole",
       cells({"x"}),
       {cells({"東京都 abcdefgh"})},
       8,
       "┌──────┐\n"
       "│ x    │\n"
       "╞══════╡\n"
       "│ 東京 │\n"
       "│ 都   │\n"
       "│ abcd │\n"
       "│ efgh │\n"
       "└──────┘"},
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

}  // namespace
}  // namespace vorn::cli
