/*
 * Turns a value into the variant its column stores, or refuses it with a text naming the expected
 * type and the kind it got. Both entry points, for one value and for a whole row, first let
 * through NULLs and values already of the right kind, then hand the rest to one switch over the
 * column type, whose numeric cases use double as a common form. A helper answers a refusal with an
 * empty optional and leaves the value as it was, and the caller builds the error from that value.
 * Calls share no state; the system clock is the sole outside input.
 */
#include "sql/engine/value_coercion.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace vorn {

namespace {

std::string expected_text(DataType type, const Value& value) {
  std::string text = "expected ";
  text += data_type_upper_name(type);
  text += ", got ";
  text += value.kind_name();
  return text;
}

// An Int is 32 bits wide and so fits a double without loss, which lets the callers' range and
// fraction checks judge the exact number. Bool, Text and the other kinds count as not numeric.
std::optional<double> numeric(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Int:
      return value.as_int();
    case ValueKind::Float:
      return value.as_float();
    case ValueKind::Double:
      return value.as_double();
    default:
      return std::nullopt;
  }
}

std::optional<Value> to_int(Value& value) {
  if (value.kind() == ValueKind::Int) return std::move(value);
  std::optional<double> number = numeric(value);
  // Infinity, NaN and fractions are refused rather than rounded: 3.0 passes, 3.5 does not.
  if (!number || !std::isfinite(*number) || std::trunc(*number) != *number) return std::nullopt;
  // Checked before the cast, because converting a double outside the int32 range is undefined
  // behaviour: 2147483647.0 is kept, 2147483648.0 is refused.
  if (*number < std::numeric_limits<std::int32_t>::min() ||
      *number > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return Value::make_int(static_cast<std::int32_t>(*number));
}

std::optional<Value> to_float(Value& value) {
  if (value.kind() == ValueKind::Float) return std::move(value);
  std::optional<double> number = numeric(value);
  if (!number) return std::nullopt;
  // A Double of 1e39 is refused below, while an infinity or NaN that came in as one is passed on.
  float narrowed = static_cast<float>(*number);
  // A finite double beyond the float range would silently become an infinity.
  if (std::isfinite(*number) && !std::isfinite(narrowed)) return std::nullopt;
  return Value::make_float(narrowed);
}

std::optional<Value> to_double(Value& value) {
  if (value.kind() == ValueKind::Double) return std::move(value);
  std::optional<double> number = numeric(value);
  if (!number) return std::nullopt;
  return Value::make_double(*number);
}

// Moves out of `value` only on success, so a refusal can still name the value's kind.
std::optional<Value> convert(Value& value, DataType type) {
  ValueKind kind = value.kind();
  switch (type) {
    case DataType::Serial:
    case DataType::Int:
      return to_int(value);
    case DataType::Float:
      return to_float(value);
    case DataType::Double:
      return to_double(value);
    case DataType::Bool:
      if (kind == ValueKind::Bool) return std::move(value);
      return std::nullopt;
    case DataType::Text:
      if (kind == ValueKind::Text) return std::move(value);
      if (kind == ValueKind::UUID) return Value::make_text(value.as_text());
      if (kind == ValueKind::Timestamp) return Value::make_text(value.as_timestamp().to_cell_text());
      return std::nullopt;
    case DataType::Timestamp:
      if (kind == ValueKind::Timestamp) return std::move(value);
      if (kind == ValueKind::Text) return Value::make_timestamp(current_utc_time());
      return std::nullopt;
    case DataType::UUID:
      if (kind == ValueKind::UUID) return std::move(value);
      return std::nullopt;
  }
  return std::nullopt;
}

// A NULL, or a value of the column's own variant, needs no conversion (and is not moved through one).
bool stays_as_it_is(const Value& value, DataType type) {
  return value.is_null() || value.kind() == value_kind_for(type);
}

}  // namespace

Timestamp current_utc_time() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t fraction = nanos % 1'000'000'000;
  // Division truncates toward zero, so a clock before 1970 leaves a negative remainder: -1 ns
  // gives 0 s and -1, corrected to -1 s and 999999999, since the fraction is passed on as
  // unsigned.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  return Timestamp::from_unix(seconds, static_cast<std::uint32_t>(fraction)).value_or(Timestamp());
}

Result<Value> coerce_to_column(Value value, DataType type) {
  if (stays_as_it_is(value, type)) return value;
  std::optional<Value> converted = convert(value, type);
  if (!converted) return make_error(expected_text(type, value));
  return std::move(*converted);
}

std::string type_mismatch_text(std::string_view column, DataType type, const Value& value) {
  std::string text = "Type mismatch for column '";
  text += column;
  text += "': ";
  text += expected_text(type, value);
  return text;
}

Status coerce_row(std::vector<Value>& values, std::span<const ColumnDef> columns) {
  values.resize(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ColumnDef& column = columns[i];
    if (stays_as_it_is(values[i], column.data_type)) continue;
    std::optional<Value> converted = convert(values[i], column.data_type);
    if (!converted) return Status::error(type_mismatch_text(column.name, column.data_type, values[i]));
    values[i] = std::move(*converted);
  }
  return Status::ok();
}

}  // namespace vorn
