// Draws a table answer as text with box-drawing borders. Pure: cells in, text out.
//
//   ┌────┬──────┐
//   │ id ┆ name │      header row
//   ╞════╪══════╡
//   │ 1  ┆ NULL │
//   ├╌╌╌╌┼╌╌╌╌╌╌┤      between every two body rows
//   │ 2  ┆ bob  │
//   └────┴──────┘
//
// Cells have one blank of padding on each side and are aligned left. A column is as wide as its widest cell
// line in terminal columns (grapheme clusters, two for wide East Asian characters and emoji); a line feed
// inside a cell starts a further line within the cell. Control characters in cells are drawn in their
// escaped form (visible_text), so the terminal never interprets them and they are measured like other text.
//
// When a width limit is given and the table would be wider, no line is drawn wider than the limit: each
// column keeps at least the readable width kReadableColumnWidth (or its own width when it is narrower), the
// columns share what is left by need (a column never gets more than its widest line, the widest columns give
// way first) and cell text wraps at blanks, or between characters inside a word longer than its column. When
// even the readable widths do not fit, each row is drawn as lines of `column | value` instead:
//
//   ── row 1 ──────
//   id   | 1
//   name | NULL
//   ── row 2 ──────
//   id   | 2
//   name | bob
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorn::cli {

// The narrowest a column is cut to before the table gives way to one block of lines per row.
inline constexpr std::size_t kReadableColumnWidth = 8;

struct Cell {
  std::string text;
  bool bold_cyan = false;  // drawn with ANSI escapes, which take no column
};
using CellRow = std::vector<Cell>;

// Rows may be shorter or longer than the header: missing cells are empty. The result has no final line end.
std::string render_table(const CellRow& header, const std::vector<CellRow>& rows,
                         std::optional<std::size_t> max_width);

}  // namespace vorn::cli
