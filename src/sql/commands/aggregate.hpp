#pragma once
// The two one-row answers of SELECT: a SELECT without FROM, whose select items are read as literals, and a
// select list that is one aggregate call (COUNT, SUM, AVG, MIN, MAX) over the rows that SELECT collected.
// There is no GROUP BY; an aggregate always covers the whole filtered table.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "catalog/table_schema.hpp"
#include "sql/engine/query_result.hpp"
#include "types/row.hpp"
#include "types/value.hpp"

namespace vorn::sql {

// A select item read as a literal, first rule that applies: a quoted text (first character ' or ") gives the
// Text between its first and its last character; a 32-bit integer gives Int; a decimal number (the numeric
// view's grammar) gives Double; TRUE, FALSE, NULL in any case give Bool / Null; anything else its Text.
Value parse_literal(std::string_view item);
// One row of the literals of the select list.
Row expr_select_row(std::span<const std::string> select_list);
// The answer of a SELECT without FROM: the items as headers, one row.
QueryResult expr_select_answer(std::span<const std::string> select_list);

// The aggregate test: exactly one select item, and it contains "(".
bool is_aggregate_select(std::span<const std::string> select_list);
// One aggregate call over a stream of result rows: make() checks the item against the schema, add() takes
// each result row's cell of the aggregate's column (or of nothing, for COUNT(*)), result() answers.
// Refusals are messages (no "Error: " prefix): "Invalid aggregate syntax", "Column '{arg}' not found",
// "Unsupported aggregate: {NAME}". SUM and AVG add the numeric views in row order; MIN and MAX start from
// the first numeric view and give 0 when there is none. A NaN is passed over by every other number, so it
// is their answer only when it is all they saw.
class Aggregator {
 public:
  enum class Kind { CountRows, Count, Sum, Avg, Min, Max };
  // The aggregator, or the refusal message.
  static std::variant<Aggregator, QueryResult> make(std::string_view item, const TableSchema& schema);

  // The schema column whose cells add() wants; none for COUNT(*).
  std::optional<std::size_t> column() const { return column_; }
  // One result row; `cell` is its value in column() (null when the row holds none, or for COUNT(*)).
  void add(const Value* cell);
  // add() of a non-null cell whose numeric view is `number`. Here, so that a scan's loop holds no call.
  void add_number(double number) {
    ++rows_;
    if (kind_ == Kind::CountRows) return;
    if (kind_ == Kind::Count) {
      ++counted_;
      return;
    }
    take_number(number);
  }
  // add(nullptr) `rows` times.
  void add_rows(std::uint64_t rows);
  QueryResult result() const;

 private:
  // min_ and max_ start as NaN, so the first number takes both.
  void take_number(double number) {
    sum_ += number;
    ++counted_;
    if (number < min_ || std::isnan(min_)) min_ = number;
    if (number > max_ || std::isnan(max_)) max_ = number;
  }

  Kind kind_ = Kind::CountRows;
  std::string header_;
  std::optional<std::size_t> column_;
  std::uint32_t rows_ = 0;
  std::uint32_t counted_ = 0;
  double sum_ = 0.0;
  double min_ = std::numeric_limits<double>::quiet_NaN();
  double max_ = std::numeric_limits<double>::quiet_NaN();
};

// The aggregate answer over whole rows (their values in schema order).
QueryResult evaluate_aggregate(std::string_view item, const TableSchema& schema, std::span<const Row> rows);
QueryResult aggregate_result(std::string header, Value value);

// Unicode White_Space trimmed from both ends.
std::string_view trim_unicode(std::string_view text);

// The parts of an aggregate item: the upper-cased name before the first "(", the trimmed argument up to the
// first ")", and the trimmed item (the header). None when "(" or ")" is missing or ")" comes first.
struct AggregateCall {
  std::string name;
  std::string argument;
  std::string header;
};
std::optional<AggregateCall> parse_aggregate_call(std::string_view item);

}  // namespace vorn::sql
