/*
 * Checks how SELECT statements are parsed: the column list, the WHERE terms, ORDER BY, LIMIT and
 * OFFSET, and the values made from literals. The error tables have no test body here; they join
 * the ParserErrors suite, whose body is in parser_test.cpp. The other tests compare whole records
 * or single fields, with cond building the expected WHERE terms.
 */
#include <gtest/gtest.h>

#include <limits>

#include "parse_test_util.hpp"
#include "sql/parser/parser.hpp"

namespace vorn::sql {
namespace {

using test::cond;
using test::ErrorCase;
using test::parse_as;
using test::ParserErrors;

// The star has to stand alone, and the message depends on which side the other column is. After a
// number and "+" only another number may follow, so "1 + a" fails. The aggregate words need their
// parentheses: "count" is not taken as a plain column name.
INSTANTIATE_TEST_SUITE_P(
    SelectList, ParserErrors,
    testing::Values(ErrorCase{"SELECT *, a FROM t", "Cannot have other columns with *"},
                    ErrorCase{"SELECT a, * FROM t", "Unexpected token in column list"},
                    ErrorCase{"SELECT;", "Unexpected token in column list"},
                    ErrorCase{"SELECT a FROM", "Expected identifier, got EOF"},
                    ErrorCase{"SELECT 1 +", "Expected number after +"},
                    ErrorCase{"SELECT 1 + a", "Expected number after +"},
                    ErrorCase{"SELECT count FROM t", "Expected LParen, got Keyword(From)"},
                    ErrorCase{"SELECT count(*", "Expected RParen, got EOF"},
                    ErrorCase{"SELECT sum('x')", R"(Expected identifier, got String("x"))"},
                    ErrorCase{"SELECT a FROM t ORDER a", R"(Expected Keyword(By), got Ident("a"))"}));

// There are two stages with different messages. The token must be a number or an identifier, and
// then its text must convert to an unsigned 64-bit integer. So "x" passes the first stage and
// fails the second, while "-1" already fails at the minus, which is a token of its own.
// 18446744073709551616 is 2^64, one more than the largest value that fits.
INSTANTIATE_TEST_SUITE_P(
    LimitOffset, ParserErrors,
    testing::Values(ErrorCase{"SELECT a FROM t LIMIT 1.5", "Invalid LIMIT value"},
                    ErrorCase{"SELECT a FROM t LIMIT x", "Invalid LIMIT value"},
                    ErrorCase{"SELECT a FROM t LIMIT 18446744073709551616", "Invalid LIMIT value"},
                    ErrorCase{"SELECT a FROM t LIMIT 'x'", "Expected number or identifier for LIMIT"},
                    ErrorCase{"SELECT a FROM t LIMIT -1", "Expected number or identifier for LIMIT"},
                    ErrorCase{"SELECT a FROM t LIMIT", "Expected number or identifier for LIMIT"},
                    ErrorCase{"SELECT a FROM t OFFSET 1.", "Invalid OFFSET value"},
                    ErrorCase{"SELECT a FROM t OFFSET all", "Expected number or identifier for OFFSET"}));

// A term is a column, an operator and a literal, in that order; a column on the right or a number
// on the left fails. "-1" fails as a value because the minus arrives as a separate operator token.
// "1.2.3" is a single number token, so it is rejected only when it is converted.
INSTANTIATE_TEST_SUITE_P(
    Where, ParserErrors,
    testing::Values(ErrorCase{"SELECT a FROM t WHERE a IS 5", "Expected NULL after IS or IS NOT"},
                    ErrorCase{"SELECT a FROM t WHERE a IS NOT", "Expected NULL after IS or IS NOT"},
                    ErrorCase{"SELECT a FROM t WHERE a = b", "Expected value"},
                    ErrorCase{"SELECT a FROM t WHERE a = -1", "Expected value"},
                    ErrorCase{"SELECT a FROM t WHERE a =", "Expected value"},
                    ErrorCase{"SELECT a FROM t WHERE a 5", "Expected operator in WHERE clause"},
                    ErrorCase{"SELECT a FROM t WHERE a LIKE 'x'", "Expected operator in WHERE clause"},
                    ErrorCase{"SELECT a FROM t WHERE (a = 1", "Expected RParen, got EOF"},
                    ErrorCase{"SELECT a FROM t WHERE ((a = 1) OR b = 2", "Expected RParen, got EOF"},
                    ErrorCase{"SELECT a FROM t WHERE a = 1 AND", "Expected identifier, got EOF"},
                    ErrorCase{"SELECT a FROM t WHERE", "Expected identifier, got EOF"},
                    ErrorCase{"SELECT a FROM t WHERE 5 = a", R"(Expected identifier, got Number("5"))"},
                    ErrorCase{"SELECT a FROM t WHERE a = 1.2.3", "Invalid number: 1.2.3"}));

// Columns are stored as texts, and a SELECT without FROM gets the table name "_expr". A sum is
// folded only if both numbers are in the INT range: "1 + 2" becomes 3, but "2147483648 + 1" stays
// as written. Folding needs more than 32 bits, since 2147483647 twice gives 4294967294. A number
// on its own keeps its spelling, so 007 stays 007 while "007 + 1" gives 8. Directly after SELECT
// the word FROM is taken as a column name, but after a trailing comma it ends the list.
TEST(SelectList, ItemsAreTexts) {
  const struct {
    const char* text;
    std::vector<std::string> columns;
    std::string table;
  } cases[] = {
      {"SELECT *", {"*"}, "_expr"},
      {"SELECT * FROM t", {"*"}, "t"},
      {"SELECT", {}, "_expr"},
      {"SELECT FROM", {"FROM"}, "_expr"},
      {"SELECT a, b, FROM t", {"a", "b"}, "t"},
      {"SELECT a,", {"a"}, "_expr"},
      {"SELECT 1 + 2", {"3"}, "_expr"},
      {"SELECT 2147483647 + 1", {"2147483648"}, "_expr"},  // exact: past the INT range it reads as a DOUBLE
      {"SELECT 2147483647 + 2147483647", {"4294967294"}, "_expr"},
      {"SELECT 1.5 + 2", {"1.5 + 2"}, "_expr"},
      {"SELECT 2147483648 + 1", {"2147483648 + 1"}, "_expr"},
      {"SELECT 007, 007 + 1", {"007", "8"}, "_expr"},
      {"SELECT \"hi\", 'it'", {"'hi'", "'it'"}, "_expr"},
      {"SELECT NULL, TRUE, false", {"NULL", "TRUE", "FALSE"}, "_expr"},
      {"SELECT count(*) FROM t", {"COUNT(*)"}, "t"},
      {"SELECT sum(price), max(user), Avg(x), min(y) FROM t",
       {"SUM(price)", "MAX(USER)", "AVG(x)", "MIN(y)"},
       "t"},
      {"SELECT user FROM t", {"USER"}, "t"},
  };
  for (const auto& c : cases) {
    stmt::Select select = parse_as<stmt::Select>(c.text);
    EXPECT_EQ(select.columns, c.columns) << c.text;
    EXPECT_EQ(select.table, c.table) << c.text;
  }
}

// The second field of OrderBy means ascending: it is false for DESC, and true both for ASC and
// when no direction is written.
TEST(SelectClauses, AreReadOnlyInTheirFixedOrder) {
  stmt::Select all = parse_as<stmt::Select>("SELECT a FROM t WHERE a > 1 ORDER BY a DESC LIMIT 10 OFFSET 5;");
  EXPECT_EQ(all,
            (stmt::Select{{"a"}, "t", {cond("a", ">", Value::make_int(1))}, OrderBy{"a", false}, 10, 5}));

  EXPECT_EQ(parse_as<stmt::Select>("SELECT a FROM t ORDER BY a").order_by, (OrderBy{"a", true}));
  EXPECT_EQ(parse_as<stmt::Select>("SELECT a FROM t ORDER BY a ASC").order_by, (OrderBy{"a", true}));

  // The largest limit that fits in 64 bits; one more is an error in the table above.
  EXPECT_EQ(parse_as<stmt::Select>("SELECT a FROM t LIMIT 18446744073709551615").limit,
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_as<stmt::Select>("SELECT a FROM t LIMIT 007").limit, 7u);
}

// The terms form a flat list, not a tree. Each carries the connector that follows it, and the last
// has none; opens and closes count the parentheses around it. In "((a = 1)) OR ((b = 2) AND (c =
// 3))" the term a has 2 and 2, b has 2 and 1, and c has 1 and 2, so both sums are 5. Precedence of
// AND over OR is not applied at this stage. IS NOT is stored as one operator with a null value,
// and "+" is accepted as an operator.
TEST(Where, GivesTheTermsWithConnectorsAndParentheses) {
  const Value one = Value::make_int(1), two = Value::make_int(2), three = Value::make_int(3);
  const struct {
    const char* where;
    std::vector<Condition> conditions;
  } cases[] = {
      {"a = 1 AND b = 2 OR c = 3",
       {cond("a", "=", one, Connector::And), cond("b", "=", two, Connector::Or), cond("c", "=", three)}},
      {"(a = 1 OR b = 2) AND c = 3",
       {cond("a", "=", one, Connector::Or, 1), cond("b", "=", two, Connector::And, 0, 1),
        cond("c", "=", three)}},
      {"a = 1 AND (b = 2 OR c = 3)",
       {cond("a", "=", one, Connector::And), cond("b", "=", two, Connector::Or, 1),
        cond("c", "=", three, {}, 0, 1)}},
      {"((a = 1)) OR ((b = 2) AND (c = 3))",
       {cond("a", "=", one, Connector::Or, 2, 2), cond("b", "=", two, Connector::And, 2, 1),
        cond("c", "=", three, {}, 1, 2)}},
      {"a IS NULL", {cond("a", "IS", Value::null())}},
      {"a IS NOT NULL", {cond("a", "IS NOT", Value::null())}},
      {"a + 5", {cond("a", "+", Value::make_int(5))}},
      {"a <> 'x' or b != 1", {cond("a", "<>", Value::make_text("x"), Connector::Or), cond("b", "!=", one)}},
      {"user >= 1", {cond("USER", ">=", one)}},
  };
  for (const auto& c : cases) {
    std::string text = std::string("SELECT * FROM t WHERE ") + c.where;
    EXPECT_EQ(parse_as<stmt::Select>(text).conditions, c.conditions) << c.where;
  }
}

// A parser that called itself for every parenthesis would need a million nested frames here.
// Counting them on the term keeps the stack flat, and the result is still a single condition.
TEST(Where, DeepParenthesesDoNotExhaustTheStack) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string text = "SELECT * FROM t WHERE " + std::string(kDepth, '(') + "a = 1" + std::string(kDepth, ')');
  EXPECT_EQ(parse_as<stmt::Select>(text).conditions,
            std::vector<Condition>{cond("a", "=", Value::make_int(1), {}, kDepth, kDepth)});
  // With no closing parenthesis at all, the error path has to cope with the same depth.
  EXPECT_EQ(test::parse_error("SELECT * FROM t WHERE " + std::string(kDepth, '(') + "a = 1"),
            "Expected RParen, got EOF");
}

// The parts must form a valid date and time, because the result of from_parts is dereferenced
// without a check.
Value timestamp(int year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                std::uint32_t nanos = 0) {
  return Value::make_timestamp(*Timestamp::from_parts(year, month, day, hour, minute, second, nanos));
}

// An unquoted whole number is an INT up to 2147483647 and a DOUBLE beyond it. Extreme sizes are no
// error: 1 followed by 400 zeros becomes infinity, and a fraction too small to represent becomes
// 0. Strings turn into a timestamp or a UUID only if the whole text fits. Month 13, a time without
// seconds, a "g" among the hex digits, or a dash one place too late leave plain text.
TEST(Literals, NumbersAndStringsBecomeTheirValues) {
  const char* const uuid = "550E8400-E29B-41D4-A716-446655440000";
  const struct {
    std::string literal;
    Value value;
  } cases[] = {
      {"42", Value::make_int(42)},
      {"0042", Value::make_int(42)},
      {"2147483647", Value::make_int(2147483647)},
      {"2147483648", Value::make_double(2147483648.0)},
      {"1.", Value::make_double(1.0)},
      {"1.5", Value::make_double(1.5)},
      {"1" + std::string(400, '0'), Value::make_double(std::numeric_limits<double>::infinity())},
      {"0." + std::string(400, '0') + "1", Value::make_double(0.0)},
      {"NULL", Value::null()},
      {"true", Value::make_bool(true)},
      {"FALSE", Value::make_bool(false)},
      {"'2024-01-31'", timestamp(2024, 1, 31, 0, 0, 0)},
      {"'2024-01-31 08:00:00'", timestamp(2024, 1, 31, 8, 0, 0)},
      {"'2024-01-31 08:00:00.25'", timestamp(2024, 1, 31, 8, 0, 0, 250'000'000)},
      {"'2024-13-01'", Value::make_text("2024-13-01")},
      {"'2024-01-31 08:00'", Value::make_text("2024-01-31 08:00")},
      {std::string("'") + uuid + "'", Value::make_uuid(uuid)},
      {"'550e8400-e29b-41d4-a716-44665544000g'", Value::make_text("550e8400-e29b-41d4-a716-44665544000g")},
      {"'550e8400e-29b-41d4-a716-446655440000'", Value::make_text("550e8400e-29b-41d4-a716-446655440000")},
      {"'hello'", Value::make_text("hello")},
  };
  for (const auto& c : cases) {
    stmt::Select select = parse_as<stmt::Select>("SELECT * FROM t WHERE a = " + c.literal);
    // Stops the test before the index below could read from an empty list, for instance after a
    // failed parse.
    ASSERT_EQ(select.conditions.size(), 1u) << c.literal;
    EXPECT_EQ(select.conditions[0].value, c.value) << c.literal;
  }
}

}  // namespace
}  // namespace vorn::sql
