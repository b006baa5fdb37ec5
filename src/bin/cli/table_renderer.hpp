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
// line in terminal columns (wide East Asian characters count two); a line feed inside a cell starts a further
// line within the cell. When a width limit is given and the table would be wider, the columns are narrowed
// to fit and cell text wraps at blanks, or inside a word longer than its column.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vorn::cli {

struct Cell {
  std::string text;
  bool bold_cyan = false;  // drawn with ANSI escapes, which take no column
};
using CellRow = std::vector<Cell>;

// Rows may be shorter or longer than the header: missing cells are empty. The result has no final line end.
std::string render_table(const CellRow& header, const std::vector<CellRow>& rows,
                         std::optional<std::size_t> max_width);

}  // namespace vorn::cli
