/*
 * Keeps a running byte size for a table answer. The constructor starts it from the headers and
 * resolves the select items to columns once; add() then gathers pointers to each row's cells and
 * adds the row's size.
 */
#include "sql/commands/answer_meter.hpp"

namespace vorn::sql {

AnswerMeter::AnswerMeter(const AnswerLimit& limit, const std::vector<std::string>& headers,
                         std::span<const std::string> select_list, const TableSchema& schema)
    : limit_(limit),
      star_(select_list.size() == 1 && select_list.front() == "*"),
      bytes_(limit.table_size(headers)) {
  if (star_) return;
  for (const std::string& item : select_list) columns_.push_back(schema.column_index(item));
  cells_.resize(columns_.size());
}

bool AnswerMeter::add(const Row& row) {
  if (star_) {
    cells_.resize(row.values.size());
    for (std::size_t c = 0; c < row.values.size(); ++c) cells_[c] = &row.values[c];
  } else {
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      const std::optional<std::size_t>& c = columns_[i];
      // A row that ends before this column is measured as NULL.
      cells_[i] = c && *c < row.values.size() ? &row.values[*c] : &null_;
    }
  }
  bytes_ += limit_.row_size(cells_, first_);
  first_ = false;
  return bytes_ <= limit_.max_bytes;
}

}  // namespace vorn::sql
