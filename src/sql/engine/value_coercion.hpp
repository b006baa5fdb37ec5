#pragma once
// Values have their column's type: INSERT, UPDATE and the log replay convert every value with these
// functions before it reaches a memory store, so the flusher only ever writes cells of the column's own
// variant (or NULL).
//
// Conversions, by the column's type:
//   SERIAL, INT  Int; Float and Double when integral and within the 32-bit range
//   FLOAT        Int, Float; Double when it fits a 32-bit float's range
//   DOUBLE       Int, Float, Double
//   TEXT         Text; UUID (its text); Timestamp (its cell text, "YYYY-MM-DD HH:MM:SS" and the fraction)
//   TIMESTAMP    Timestamp; Text becomes the current UTC time (the text is not read)
//   UUID         UUID
//   BOOL         Bool
// NULL goes into every column. Everything else is refused.
//
// Pure functions apart from the clock read for Text into TIMESTAMP; safe from any thread.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/column_def.hpp"
#include "types/data_type.hpp"
#include "types/status.hpp"
#include "types/value.hpp"

namespace vorn {

// The current date and time in UTC, nanoseconds included (the default of a TIMESTAMP column).
Timestamp current_utc_time();

// The value as a column of `type` holds it. A refusal's text is "expected {TYPE}, got {kind}" ({TYPE} as
// DESCRIBE shows it, {kind} the value's variant name).
Result<Value> coerce_to_column(Value value, DataType type);

// "Type mismatch for column '{column}': expected {TYPE}, got {kind}".
std::string type_mismatch_text(std::string_view column, DataType type, const Value& value);

// Fits `values` to `columns`: a missing value becomes NULL, values beyond the last column are cut, and each
// value is converted with coerce_to_column. On a refusal the error is type_mismatch_text of the first
// column refused, and `values` may be partly converted.
Status coerce_row(std::vector<Value>& values, std::span<const ColumnDef> columns);

}  // namespace vorn
