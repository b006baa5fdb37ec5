/*
 * Builds the one-row answers of SELECT, either from literals or from an aggregate folded over
 * rows. For an aggregate, parse_aggregate_call splits the item's text, Aggregator::make binds it
 * to a schema column, add() updates the running totals and result() turns them into a table.
 * evaluate_aggregate runs that chain over rows already in memory. Refusals travel as QueryResult
 * messages in the variant that make() returns, so a caller must check which alternative it got
 * before it feeds rows.
 */
#include "sql/commands/aggregate.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "sql/commands/where_clause.hpp"
#include "sql/parser/unicode_text.hpp"

namespace vorn::sql {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Accepts an optional single sign followed by ASCII digits only. Anything else, including a value
// outside the 32-bit range, gives nullopt so that parse_literal can try its next rule.
std::optional<std::int32_t> parse_int32(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars accepts a leading "-" but not "+", so the plus is dropped here. "+-5" cannot slip
  // through: the digit check above has already refused its "-".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The full Unicode upper case. ASCII text, what statements almost always hold, is mapped here without ICU:
// its conversions and case tables were a fifth of a COUNT(*)'s instructions and, once a scan had pushed
// them out of the caches, half of its cache misses.
std::string to_upper(std::string_view text) {
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Bytes from 0x80 up belong to multi-byte characters, which the byte-wise loop below cannot map.
  if (!ascii) return to_upper_full(text);
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    DecodedChar c = decode_utf8(text, begin);
    if (!is_white_space(c.code_point)) break;
    begin += c.length;
  }
  // UTF-8 is decoded forwards, so the end is found by walking the whole rest and remembering where
  // the last non-white character stopped. For " a b " begin is 1, end moves to 2 and then 4, and
  // the result is "a b". Text that is all white space leaves end equal to begin, an empty view.
  // The result points into the caller's text and must not outlive it.
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    DecodedChar c = decode_utf8(text, pos);
    pos += c.length;
    if (!is_white_space(c.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

Value parse_literal(std::string_view item) {
  if (!item.empty() && (item.front() == '\'' || item.front() == '"')) {
    // A lone quote character has no inside; without the size test, size() - 2 would wrap round to
    // a huge length.
    return Value::make_text(item.size() < 2 ? std::string() : std::string(item.substr(1, item.size() - 2)));
  }
  // The integer rule has to come before the numeric one, or "7" would become a Double.
  // "2147483648" does not fit 32 bits, so it falls through to the numeric view.
  if (auto number = parse_int32(item)) return Value::make_int(*number);
  if (!item.empty()) {
    if (auto number = numeric_view(Value::make_text(std::string(item)))) return Value::make_double(*number);
  }
  const std::string upper = to_upper(item);
  if (upper == "TRUE") return Value::make_bool(true);
  if (upper == "FALSE") return Value::make_bool(false);
  if (upper == "NULL") return Value::null();
  return Value::make_text(std::string(item));
}

Row expr_select_row(std::span<const std::string> select_list) {
  Row row;
  for (const std::string& item : select_list) row.values.push_back(parse_literal(item));
  return row;
}

QueryResult expr_select_answer(std::span<const std::string> select_list) {
  std::vector<Row> rows{expr_select_row(select_list)};
  return QueryResult::table({select_list.begin(), select_list.end()}, std::move(rows));
}

bool is_aggregate_select(std::span<const std::string> select_list) {
  // The size test comes first because front() on an empty list is undefined.
  return select_list.size() == 1 && select_list.front().find('(') != std::string::npos;
}

// For " sum( price ) " this gives the name "SUM", the argument "price" and the header "sum( price
// )", which keeps the case the user typed. Text after the first ")" stays in the header but is
// otherwise ignored.
std::optional<AggregateCall> parse_aggregate_call(std::string_view item) {
  std::string_view trimmed = trim_unicode(item);
  std::size_t open = trimmed.find('(');
  std::size_t close = trimmed.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  AggregateCall call;
  call.name = to_upper(trim_unicode(trimmed.substr(0, open)));
  call.argument = std::string(trim_unicode(trimmed.substr(open + 1, close - open - 1)));
  call.header = std::string(trimmed);
  return call;
}

QueryResult aggregate_result(std::string header, Value value) {
  std::vector<Row> rows(1);
  rows.front().values.push_back(std::move(value));
  return QueryResult::table({std::move(header)}, std::move(rows));
}

std::variant<Aggregator, QueryResult> Aggregator::make(std::string_view item, const TableSchema& schema) {
  std::optional<AggregateCall> call = parse_aggregate_call(item);
  if (!call) return QueryResult::message("Invalid aggregate syntax");
  Aggregator aggregator;
  aggregator.header_ = call->header;
  // COUNT(*) leaves with the defaults, kind CountRows and no column. With any other function "*"
  // is looked up as a column name.
  if (call->name == "COUNT" && call->argument == "*") return aggregator;
  aggregator.column_ = schema.column_index(call->argument);
  // The column is checked before the function name, so an unknown function over an unknown column
  // is answered with the column message.
  if (!aggregator.column_) return QueryResult::message("Column '" + call->argument + "' not found");
  if (call->name == "COUNT") {
    aggregator.kind_ = Kind::Count;
  } else if (call->name == "SUM") {
    aggregator.kind_ = Kind::Sum;
  } else if (call->name == "AVG") {
    aggregator.kind_ = Kind::Avg;
  } else if (call->name == "MIN") {
    aggregator.kind_ = Kind::Min;
  } else if (call->name == "MAX") {
    aggregator.kind_ = Kind::Max;
  } else {
    return QueryResult::message("Unsupported aggregate: " + call->name);
  }
  return aggregator;
}

void Aggregator::add(const Value* cell) {
  ++rows_;
  if (kind_ == Kind::CountRows || cell == nullptr) return;
  if (kind_ == Kind::Count) {
    if (!cell->is_null()) ++counted_;
    return;
  }
  // A cell without a numeric view changes neither the sum nor counted_, so AVG divides by the
  // numbers alone: 10, a non-numeric text and 20 give 30 / 2 = 15.
  std::optional<double> number = numeric_view(*cell);
  if (!number) return;
  take_number(*number);
}

// Only rows_ moves, as in add(nullptr). The cast keeps the total equal to that many single
// increments, since both wrap modulo 2^32.
void Aggregator::add_rows(std::uint64_t rows) { rows_ += static_cast<std::uint32_t>(rows); }

QueryResult Aggregator::result() const {
  switch (kind_) {
    case Kind::CountRows:
      return aggregate_result(header_, Value::make_int(static_cast<std::int32_t>(rows_)));
    case Kind::Count:
      return aggregate_result(header_, Value::make_int(static_cast<std::int32_t>(counted_)));
    case Kind::Sum:
      return aggregate_result(header_, Value::make_double(sum_));
    case Kind::Avg:
      // With no numbers seen, 0.0 / 0 would be NaN, and min_ and max_ below still hold their NaN
      // start value; the count test turns all three into 0.
      return aggregate_result(header_, Value::make_double(counted_ == 0 ? 0.0 : sum_ / counted_));
    case Kind::Min:
      return aggregate_result(header_, Value::make_double(counted_ == 0 ? 0.0 : min_));
    case Kind::Max:
      return aggregate_result(header_, Value::make_double(counted_ == 0 ? 0.0 : max_));
  }
  return aggregate_result(header_, Value());
}

QueryResult evaluate_aggregate(std::string_view item, const TableSchema& schema, std::span<const Row> rows) {
  auto made = Aggregator::make(item, schema);
  if (auto* refusal = std::get_if<QueryResult>(&made)) return std::move(*refusal);
  Aggregator& aggregator = std::get<Aggregator>(made);
  for (const Row& row : rows) {
    const auto column = aggregator.column();
    // A row too short to hold the column passes null: it is counted as a row but adds nothing to
    // the aggregate of a column.
    aggregator.add(column && *column < row.values.size() ? &row.values[*column] : nullptr);
  }
  return aggregator.result();
}

}  // namespace vorn::sql
