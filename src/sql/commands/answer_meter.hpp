#pragma once
// AnswerMeter: the size of a SELECT's table answer counted row by row as the executor keeps its rows, so that
// it can stop building rows once the answer passes its AnswerLimit. The rows are counted as they will be
// answered: all their cells for "*", else the cell of each select item's column (NULL for an item that names
// no column), as project_row (select.hpp) makes them.
//
// Thread safety: one meter per statement; the limit must outlive it.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "catalog/table_schema.hpp"
#include "sql/engine/answer_limit.hpp"
#include "types/row.hpp"
#include "types/value.hpp"

namespace vorn::sql {

class AnswerMeter {
 public:
  AnswerMeter(const AnswerLimit& limit, const std::vector<std::string>& headers,
              std::span<const std::string> select_list, const TableSchema& schema);

  // Counts one more row of the answer; false once the answer is larger than the limit.
  bool add(const Row& row);
  std::size_t bytes() const { return bytes_; }

 private:
  const AnswerLimit& limit_;
  // The row's column of each answer cell (none: NULL); empty for "*", which answers the row's values.
  std::vector<std::optional<std::size_t>> columns_;
  bool star_ = false;
  std::vector<const Value*> cells_;  // reused for every row
  const Value null_;
  std::size_t bytes_ = 0;
  bool first_ = true;
};

}  // namespace vorn::sql
