// The WHERE rule as tables of cases: operator texts, the comparison of a cell with a literal, the grouping of
// terms, the terms that narrowing may use, and where a key's text settles equality.
#include "sql/commands/where_clause.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sql/engine/engine_harness.hpp"
#include "sql/parser/parser.hpp"

namespace vorn::sql::test {
namespace {

Value I(int v) { return Value::make_int(v); }
Value F(float v) { return Value::make_float(v); }
Value D(double v) { return Value::make_double(v); }
Value T(std::string v) { return Value::make_text(std::move(v)); }
Value B(bool v) { return Value::make_bool(v); }
Value Ts(int year, unsigned month, unsigned day) {
  return Value::make_timestamp(*Timestamp::from_parts(year, month, day, 0, 0, 0));
}

// Letter case does not matter for IS and IS NOT, but the spacing does: two blanks between the
// words give Never. An unknown operator is not an error here; it maps to Never, which no cell
// satisfies in the "LIKE" and "+" cases of the next test.
TEST(WhereCompareOp, MapsEachOperatorText) {
  const std::pair<const char*, CompareOp> cases[] = {
      {"=", CompareOp::Equal},           {"!=", CompareOp::NotEqual},
      {"<>", CompareOp::NotEqual},       {"<", CompareOp::Less},
      {">", CompareOp::Greater},         {"<=", CompareOp::LessOrEqual},
      {">=", CompareOp::GreaterOrEqual}, {"IS", CompareOp::IsNull},
      {"iS", CompareOp::IsNull},         {"IS NOT", CompareOp::IsNotNull},
      {"is not", CompareOp::IsNotNull},  {"IS  NOT", CompareOp::Never},
      {"==", CompareOp::Never},          {"+", CompareOp::Never},
      {"LIKE", CompareOp::Never},
  };
  for (const auto& [op, expected] : cases) EXPECT_EQ(compare_op(op), expected) << op;
}

// When both sides can be read as numbers they are compared as numbers, even if both are text, so
// '01' equals '+1' although the letters differ. Otherwise text is ordered against text, and values
// of different variants are merely unequal. NaN fails both = and !=. IS holds only against a NULL
// literal, so 1 IS 1 is false.
TEST(WhereEvalCondition, FollowsTheNumericViewThenExactEquality) {
  struct Case {
    Value cell;
    const char* op;
    Value literal;
    bool expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {D(7.5), ">", I(5), true},         {F(1.5f), "=", D(1.5), true},  // widened
      {F(0.1f), "=", D(0.1), false},  // the widened float differs from the double
      {D(5.0), "=", I(5), true},         {I(0), "=", D(0.0000000000000001), true},  // within 2^-52
      {T("10"), ">", I(9), true},                                                   // numeric text
      {T("1.0"), "=", T("1"), true},     {T("01"), "=", T("+1"), true},
      {T("abc"), ">", T("abb"), true},   {T("abc"), ">", I(1), false},  // incomparable
      {T(" 1"), "=", I(1), false},                                      // blanks: no numeric view
      {T("1e3"), "=", I(1000), true},    {T("-inf"), "<", I(0), true},
      {T("it's"), "=", T("it's"), true}, {T("its"), "=", T("it's"), false},
      {D(nan), "!=", I(1), false},       {D(nan), "=", D(nan), false},
      {Value(), "IS", Value(), true},    {I(1), "IS", Value(), false},
      {I(1), "IS NOT", Value(), true},   {T("x"), "IS NOT", Value(), true},
      {T("x"), "IS", Value(), false},    {I(1), "IS", I(1), false},
      {Value(), "=", Value(), true},                                  // NULL equals NULL
      {Value(), "!=", Value(), false},   {I(1), "!=", T("x"), true},  // different variants are unequal
      {T("x"), "!=", I(1), true},        {B(true), "=", B(true), true},
      {B(true), "=", I(1), false},       {Ts(2024, 1, 2), ">", Ts(2024, 1, 1), true},
      {I(1), "LIKE", I(1), false},       {I(1), "+", I(1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval_condition(c.cell, compare_op(c.op), c.literal), c.expected)
        << c.cell << " " << c.op << " " << c.literal;
  }
}

std::vector<Condition> where_of(const std::string& where) {
  Result<Statement> parsed = Parser("SELECT * FROM t WHERE " + where).parse_statement();
  if (!parsed) {
    // A fatal assertion can't be used in a function that returns a value, so a parse error is
    // recorded here and the caller goes on with no conditions.
    ADD_FAILURE() << where << ": " << parsed.error();
    return {};
  }
  return std::get<stmt::Select>(*parsed).conditions;
}

const TableSchema& abc_schema() {
  // Built once and kept for the whole run, so the returned reference stays valid after the call.
  static const TableSchema schema =
      make_schema("t", {column("a", DataType::Int), column("b", DataType::Int), column("c", DataType::Int)});
  return schema;
}

// The clause against every row of three 0/1 cells, as a string of 0 and 1 (row a*4 + b*2 + c).
std::string truth_table(const std::string& where) {
  const std::vector<Condition> conditions = where_of(where);
  const WhereClause clause(conditions, abc_schema());
  std::string answers;
  for (int bits = 0; bits < 8; ++bits) {
    // Row 5 is binary 101, so a = 1, b = 0 and c = 1; its answer is the sixth character of the
    // string.
    const std::vector<Value> row{I(bits >> 2 & 1), I(bits >> 1 & 1), I(bits & 1)};
    answers += clause.matches_values(row) ? '1' : '0';
  }
  return answers;
}

// Without parentheses, a = 1 OR b = 1 AND c = 1 holds in row 3 (0,1,1) and in rows 4 to 7, giving
// 00011111. With the OR grouped first, c must be 1 as well, which leaves rows 3, 5 and 7:
// 00010101.
TEST(WhereGrouping, ParenthesesGroupAndAndBindsTighterThanOr) {
  const std::pair<const char*, const char*> cases[] = {
      {"a = 1", "00001111"},
      {"a = 1 OR b = 1 AND c = 1", "00011111"},
      {"(a = 1 OR b = 1) AND c = 1", "00010101"},
      {"a = 1 AND (b = 1 OR c = 1)", "00000111"},
      {"a = 1 AND b = 1 OR c = 1", "01010111"},
      {"(a = 1 AND b = 1) OR c = 1", "01010111"},
      {"((a = 1))", "00001111"},
      {"(a = 1 OR (b = 1 AND c = 1))", "00011111"},
      {"((a = 1 OR b = 1) AND (b = 0 OR c = 1))", "00011101"},
      {"(a = 0) AND (b = 0) OR (c = 1)", "11010101"},
      {"a = 1 OR (b = 1 OR c = 1) AND a = 0", "01111111"},
      {"a = 1 AND b = 1 AND c = 1 OR a = 0 AND b = 0", "11000001"},
  };
  for (const auto& [where, expected] : cases) EXPECT_EQ(truth_table(where), expected) << where;
}

TEST(WhereGrouping, DeepNestingNeedsNoDeepStack) {
  std::string where = "a = 1";
  // Recursion with one call per level could exhaust the stack at 20000 levels. Each level only
  // adds b = 1 once more, so the clause still means a = 1 OR b = 1.
  for (int i = 0; i < 20000; ++i) where = "(b = 1 OR " + where + ")";
  EXPECT_EQ(truth_table(where), "00111111");
  std::string chain = "a = 1";
  // Here the connector changes at every level, so the levels can't be merged into one flat group;
  // the whole still reduces to c = 1 AND (a = 1 OR b = 1).
  for (int i = 0; i < 200; ++i) chain = "c = 1 AND (" + chain + " OR b = 1)";
  EXPECT_EQ(truth_table(chain), "00010101");
}

// The numbers are the positions of the terms as written, counted from 0 across parentheses: in (a
// = 1 OR b = 1) AND c = 1 the last term is 2. A row that fails a required term fails the clause,
// so narrowing by such a term loses no matching row. A term under an OR gives no such guarantee.
TEST(WhereRequiredTerms, AreTheTermsJoinedToTheWholeClauseByAndOnly) {
  const std::pair<const char*, std::vector<std::size_t>> cases[] = {
      {"a = 1", {0}},
      {"a = 1 AND b = 1", {0, 1}},
      {"a = 1 OR b = 1", {}},
      {"a = 1 AND b = 1 OR c = 1", {}},
      {"(a = 1 OR b = 1) AND c = 1", {2}},
      {"c = 1 AND (a = 1 OR b = 1)", {0}},
      {"(a = 1 AND b = 1) AND (c = 1 OR a = 0)", {0, 1}},
      {"((a = 1))", {0}},
  };
  for (const auto& [where, expected] : cases) {
    const std::vector<Condition> conditions = where_of(where);
    EXPECT_EQ(WhereClause(conditions, abc_schema()).required_terms(), expected) << where;
  }
}

// A key text is given only when no differently written key could equal the literal; otherwise a
// look-up by that text would miss rows. DOUBLE 3.0 against an INT column is therefore settled as
// "3", while 2.5 equals no INT key and gives none.
TEST(WhereKeyLookup, OnlyWhereTheKeyTextSettlesEquality) {
  struct Case {
    DataType type;
    Value literal;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {DataType::Int, I(5), "5"},
      {DataType::Serial, I(5), "5"},
      {DataType::Int, D(3.0), "3"},
      {DataType::Int, D(0.0000000000000001), std::nullopt},  // equals INT 0
      {DataType::Int, D(2.5), std::nullopt},
      {DataType::Int, T("5"), std::nullopt},  // also equals 05 and 5.0
      {DataType::Int, Value(), std::nullopt},
      {DataType::Text, T("it's"), "it's"},
      {DataType::Text, T("abc"), "abc"},
      {DataType::Text, T("1.0"), std::nullopt},  // equals 1, 01, +1
      {DataType::Text, T("nan"), std::nullopt},
      {DataType::Text, I(1), std::nullopt},
      {DataType::Double, D(5.5), std::nullopt},
      {DataType::Float, D(5.5), std::nullopt},
      {DataType::Bool, B(true), "true"},
      {DataType::Timestamp, Ts(2024, 1, 31), "2024-01-31 00:00:00"},
      {DataType::Timestamp, T("2024-01-31"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(settled_key_text(c.type, c.literal), c.key) << c.literal;

  const TableSchema schema =
      make_schema("t", {column("id", DataType::Int, true), column("a", DataType::Int)});
  // The key is found only through a required equality term: an OR around it or another comparison
  // rules it out. An unknown column rules it out too, even when it is joined by AND to id = 7.
  const std::pair<const char*, std::optional<std::string>> clauses[] = {
      {"id = 7", "7"},
      {"a = 1 AND id = 7", "7"},
      {"(a = 1 OR a = 2) AND id = 7", "7"},
      {"id = 7 OR a = 1", std::nullopt},
      {"(id = 7 AND a = 1) OR a = 2", std::nullopt},
      {"id > 7", std::nullopt},
      {"id = 0.0000000000000001", std::nullopt},
      {"id = 7 AND nosuch = 1", std::nullopt},
  };
  for (const auto& [where, key] : clauses) {
    const std::vector<Condition> conditions = where_of(where);
    EXPECT_EQ(WhereClause(conditions, schema).key_lookup(schema), key) << where;
  }
}

// The short row fails although a = 1 already satisfies the OR, so a missing cell is neither
// skipped nor read as NULL. With c present as 0 the same clause matches. A column the schema lacks
// goes further and makes the clause fail for every row.
TEST(WhereMissingValues, FailTheRowAsAnUnknownColumnFailsEveryRow) {
  const std::vector<Condition> on_c = where_of("a = 1 OR c = 1");
  const WhereClause clause(on_c, abc_schema());
  EXPECT_FALSE(clause.matches_values(std::vector<Value>{I(1), I(1)}));  // a row logged before c existed
  EXPECT_TRUE(clause.matches_values(std::vector<Value>{I(1), I(1), I(0)}));
  const std::vector<Condition> unknown = where_of("a = 1 OR nosuch = 1");
  EXPECT_TRUE(WhereClause(unknown, abc_schema()).never());
}

}  // namespace
}  // namespace vorn::sql::test
