#pragma once
// AnswerLimit: how large a table answer may grow and how its size is counted. The SQL layer does not know
// how answers are encoded; the server says it (lib/query_job.hpp), and the SELECT executor stops building
// rows as soon as the rows its answer keeps pass the limit, answering `too_large` instead.
//
// Thread safety: the functions are called by every statement job at once and must keep no state.
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/value.hpp"

namespace vorn::sql {

struct AnswerLimit {
  std::size_t max_bytes = 0;
  // The size of an answer with these headers and no rows.
  std::function<std::size_t(const std::vector<std::string>& headers)> table_size;
  // What one row of these cells adds to it; `first` for the answer's first row.
  std::function<std::size_t(std::span<const Value* const> cells, bool first)> row_size;
  // The message that answers a statement whose answer would be larger than max_bytes.
  std::string_view too_large;
};

}  // namespace vorn::sql
