/*
 * Checks the shape of a JSON answer and turns its arrays into cells for the table renderer. The
 * header and each body row go through row_cells, so both treat odd elements alike.
 */
#include "cli/table_answer.hpp"

namespace vorn::cli {

std::optional<TableAnswer> parse_table_answer(std::string_view text, bool style_headers) {
  // With exceptions off, malformed text gives a discarded value, which fails the object test
  // below.
  const nlohmann::json answer = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!answer.is_object()) return std::nullopt;
  const auto headers = answer.find("headers");
  const auto data = answer.find("data");
  if (headers == answer.end() || data == answer.end() || !headers->is_array() || !data->is_array()) {
    return std::nullopt;
  }
  TableAnswer table;
  table.header = header_cells(*headers, style_headers);
  // Skipped elements count too: data [["1"],5] gives row_count 2 but one row.
  table.row_count = data->size();
  for (const nlohmann::json& row : *data) {
    if (row.is_array()) table.rows.push_back(row_cells(row));
  }
  return table;
}

CellRow row_cells(const nlohmann::json& array) {
  CellRow cells;
  cells.reserve(array.size());
  for (const nlohmann::json& element : array) {
    cells.push_back(Cell{element.is_string() ? element.get<std::string>() : std::string()});
  }
  return cells;
}

CellRow header_cells(const nlohmann::json& array, bool styled) {
  CellRow cells = row_cells(array);
  for (Cell& cell : cells) cell.bold_cyan = styled;
  return cells;
}

}  // namespace vorn::cli
