/*
 * Checks how a value is fitted to a column's type, first one value at a time and then a whole row.
 * Two parameterised suites feed tables of cases to coerce_to_column, one for accepted conversions
 * and one for refusals with their exact error text. The row tests then show coerce_row applying
 * the same conversions in place, fitting the length of the row to the columns and putting the
 * column's name in front of the error.
 */
#include "sql/engine/value_coercion.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vorn {
namespace {

// The result of from_parts is dereferenced unchecked, so callers must pass a date and time that
// exist. The fraction is in nanoseconds: 500000000 is half a second.
Timestamp at(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
             std::uint32_t nanos = 0) {
  return *Timestamp::from_parts(year, month, day, hour, minute, second, nanos);
}

struct Conversion {
  // Becomes the last part of the test's name, so it must be unique within its suite and made of
  // letters and digits only.
  const char* name;
  Value input;
  DataType type;
  Value expected;
};

class CoerceToColumnConverts : public testing::TestWithParam<Conversion> {};

TEST_P(CoerceToColumnConverts, ToTheColumnsVariant) {
  const Conversion& c = GetParam();
  Result<Value> result = coerce_to_column(c.input, c.type);
  // Stops the test here on an error, because the lines below dereference the result.
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, c.expected);
  // The kind is checked apart from the value, so the test does not rest on how Value compares an
  // INT with an equal DOUBLE.
  EXPECT_EQ(result->kind(), c.expected.kind());
}

// A floating value enters an integer column only when it is whole and in range, both limits
// included: 2147483647.0 and -2147483648.0 still pass. Narrowing DOUBLE to FLOAT may lose digits,
// as 0.1 becomes 0.1f. NULL stays NULL in the INT, UUID and TIMESTAMP columns tried here, and a
// UUID turned into text keeps its upper-case letters.
INSTANTIATE_TEST_SUITE_P(
    Cases, CoerceToColumnConverts,
    testing::Values(
        Conversion{"IntStaysInt", Value::make_int(-7), DataType::Int, Value::make_int(-7)},
        Conversion{"IntIntoSerial", Value::make_int(3), DataType::Serial, Value::make_int(3)},
        Conversion{"IntegralDoubleIntoInt", Value::make_double(5.0), DataType::Int, Value::make_int(5)},
        Conversion{"NegativeZeroIntoInt", Value::make_double(-0.0), DataType::Int, Value::make_int(0)},
        Conversion{"IntMaxAsDouble", Value::make_double(2147483647.0), DataType::Int,
                   Value::make_int(std::numeric_limits<std::int32_t>::max())},
        Conversion{"IntMinAsDouble", Value::make_double(-2147483648.0), DataType::Serial,
                   Value::make_int(std::numeric_limits<std::int32_t>::min())},
        Conversion{"IntegralFloatIntoInt", Value::make_float(12.0f), DataType::Int, Value::make_int(12)},
        Conversion{"IntIntoFloat", Value::make_int(2), DataType::Float, Value::make_float(2.0f)},
        Conversion{"DoubleIntoFloat", Value::make_double(0.1), DataType::Float, Value::make_float(0.1f)},
        Conversion{"IntIntoDouble", Value::make_int(5), DataType::Double, Value::make_double(5.0)},
        Conversion{"FloatIntoDouble", Value::make_float(0.5f), DataType::Double, Value::make_double(0.5)},
        Conversion{"BoolStaysBool", Value::make_bool(true), DataType::Bool, Value::make_bool(true)},
        Conversion{"TextStaysText", Value::make_text("a"), DataType::Text, Value::make_text("a")},
        Conversion{"UuidIntoTextKeepsItsLetters", Value::make_uuid("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"),
                   DataType::Text, Value::make_text("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11")},
        Conversion{"TimestampIntoTextWithFraction",
                   Value::make_timestamp(at(2024, 2, 29, 13, 5, 9, 500000000)), DataType::Text,
                   Value::make_text("2024-02-29 13:05:09.500")},
        Conversion{"TimestampStays", Value::make_timestamp(at(2024, 1, 31, 0, 0, 0)), DataType::Timestamp,
                   Value::make_timestamp(at(2024, 1, 31, 0, 0, 0))},
        Conversion{"UuidStaysUuid", Value::make_uuid("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"), DataType::UUID,
                   Value::make_uuid("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
        Conversion{"NullIntoInt", Value::null(), DataType::Int, Value::null()},
        Conversion{"NullIntoUuid", Value::null(), DataType::UUID, Value::null()},
        Conversion{"NullIntoTimestamp", Value::null(), DataType::Timestamp, Value::null()}),
    [](const testing::TestParamInfo<Conversion>& info) { return std::string(info.param.name); });

struct Refusal {
  const char* name;
  Value input;
  DataType type;
  const char* error;
};

class CoerceToColumnRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(CoerceToColumnRefuses, NamingTypeAndKind) {
  const Refusal& c = GetParam();
  Result<Value> result = coerce_to_column(c.input, c.type);
  // The message dereferences the result only when the assertion fails, which is just when there is
  // a value to print.
  ASSERT_FALSE(result) << "converted to " << *result;
  EXPECT_EQ(result.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CoerceToColumnRefuses,
    testing::Values(
        Refusal{"FractionIntoInt", Value::make_double(2.5), DataType::Int, "expected INT, got Double"},
        Refusal{"AboveIntRange", Value::make_double(2147483648.0), DataType::Int, "expected INT, got Double"},
        Refusal{"BelowIntRange", Value::make_double(-2147483649.0), DataType::Serial,
                "expected SERIAL, got Double"},
        Refusal{"InfinityIntoInt", Value::make_double(std::numeric_limits<double>::infinity()), DataType::Int,
                "expected INT, got Double"},
        Refusal{"NanIntoInt", Value::make_float(std::numeric_limits<float>::quiet_NaN()), DataType::Int,
                "expected INT, got Float"},
        Refusal{"DoubleBeyondFloatRange", Value::make_double(1e300), DataType::Float,
                "expected FLOAT, got Double"},
        Refusal{"TextIntoInt", Value::make_text("5"), DataType::Int, "expected INT, got Text"},
        Refusal{"BoolIntoInt", Value::make_bool(true), DataType::Int, "expected INT, got Bool"},
        Refusal{"IntIntoText", Value::make_int(5), DataType::Text, "expected TEXT, got Int"},
        Refusal{"IntIntoBool", Value::make_int(1), DataType::Bool, "expected BOOL, got Int"},
        Refusal{"TextIntoBool", Value::make_text("true"), DataType::Bool, "expected BOOL, got Text"},
        Refusal{"TextIntoUuid", Value::make_text("not-a-uuid"), DataType::UUID, "expected UUID, got Text"},
        Refusal{"IntIntoTimestamp", Value::make_int(0), DataType::Timestamp, "expected TIMESTAMP, got Int"},
        Refusal{"UuidIntoTimestamp", Value::make_uuid("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"),
                DataType::Timestamp, "expected TIMESTAMP, got UUID"},
        Refusal{"TimestampIntoDouble", Value::make_timestamp(Timestamp()), DataType::Double,
                "expected DOUBLE, got Timestamp"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// The text itself is ignored: "yesterday" gives the present moment. That moment can't be known
// beforehand, so it is bracketed by two clock readings, with equality allowed at both ends for a
// coarse clock.
TEST(CoerceToColumn, TextIntoTimestampIsTheCurrentUtcTime) {
  Timestamp before = current_utc_time();
  Result<Value> result = coerce_to_column(Value::make_text("yesterday"), DataType::Timestamp);
  Timestamp after = current_utc_time();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->kind(), ValueKind::Timestamp);
  EXPECT_LE(before, result->as_timestamp());
  EXPECT_LE(result->as_timestamp(), after);
}

// The order matters, since coerce_row matches values to columns by position.
std::vector<ColumnDef> columns() {
  return {ColumnDef{"id", DataType::Serial, true, std::nullopt},
          ColumnDef{"price", DataType::Double, false, std::nullopt},
          ColumnDef{"name", DataType::Text, false, std::nullopt}};
}

TEST(CoerceRow, WidensShortRowsWithNullAndCutsExtraValues) {
  // The single value 4.0 goes to the SERIAL column and becomes INT 4; the two columns without a
  // value are filled with NULL.
  std::vector<Value> shorter{Value::make_double(4.0)};
  ASSERT_TRUE(coerce_row(shorter, columns()));
  EXPECT_EQ(shorter, (std::vector<Value>{Value::make_int(4), Value::null(), Value::null()}));

  // The second value, INT 2, is widened to 2.0 for price, and the fourth has no column, so it is
  // dropped without an error.
  std::vector<Value> longer{Value::make_int(1), Value::make_int(2), Value::make_text("a"),
                            Value::make_int(9)};
  ASSERT_TRUE(coerce_row(longer, columns()));
  EXPECT_EQ(longer, (std::vector<Value>{Value::make_int(1), Value::make_double(2.0), Value::make_text("a")}));
}

TEST(CoerceRow, NamesTheFirstRefusedColumn) {
  // Two values are unfit, "x" for DOUBLE and 3 for TEXT, which shows that the error reports the
  // first one in column order.
  std::vector<Value> values{Value::make_int(1), Value::make_text("x"), Value::make_int(3)};
  Status status = coerce_row(values, columns());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.message(), "Type mismatch for column 'price': expected DOUBLE, got Text");
}

}  // namespace
}  // namespace vorn
