// Reading a table answer: a JSON object whose "headers" and "data" members are arrays, for example
// {"data":[["1","NULL"]],"headers":["id","name"],"type":"table"}. Every other answer text is a message.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/table_renderer.hpp"

namespace vorn::cli {

struct TableAnswer {
  CellRow header;
  std::vector<CellRow> rows;  // the elements of "data" that are arrays
  std::size_t row_count = 0;  // all elements of "data"
};

// Nothing when the text is not a JSON object with both arrays. `style_headers` draws the header bold cyan.
std::optional<TableAnswer> parse_table_answer(std::string_view text, bool style_headers);

// The text of each string element; an empty cell for every other element.
CellRow row_cells(const nlohmann::json& array);
// As row_cells, each cell bold cyan when `styled`.
CellRow header_cells(const nlohmann::json& array, bool styled);

}  // namespace vorn::cli
