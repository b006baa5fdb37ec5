/*
 * Checks how INSERT, UPDATE and DELETE texts are turned into statement records, and which message
 * comes back when a text is refused. Refusals are tables of a text and its expected message, run
 * through the shared ParserErrors suite; the table for leftover tokens also covers SELECT, DDL and
 * admin statements. Accepted texts go through parse_as, and the resulting record is compared with
 * one built by hand, so a wrong name, value or condition shows up as inequality. The cases depend
 * on the parser alone: tables such as t are named but never created.
 */
#include <gtest/gtest.h>

#include "parse_test_util.hpp"
#include "sql/parser/parser.hpp"

namespace vorn::sql {
namespace {

using test::cond;
using test::ErrorCase;
using test::parse_as;
using test::ParserErrors;

// The messages pin where parsing stops as well as that it stops. After a list item the error asks
// for a comma, even where a closing parenthesis would also do: "(a" at the end of input gives
// "Expected Comma, got EOF", while "(a," has passed the comma and wants an identifier. Values must
// be literals, so a bare x and the signed -1 are both refused. 1.2.3 is reported whole as one bad
// number, and the last case shows an error inside the sub-select surfacing as the error of the
// INSERT.
INSTANTIATE_TEST_SUITE_P(
    Insert, ParserErrors,
    testing::Values(ErrorCase{"INSERT INTO t (a b) VALUES (1)", R"(Expected Comma, got Ident("b"))"},
                    ErrorCase{"INSERT t VALUES (1)", R"(Expected Keyword(Into), got Ident("t"))"},
                    ErrorCase{"INSERT INTO t", "Expected Keyword(Values), got EOF"},
                    ErrorCase{"INSERT INTO t (a", "Expected Comma, got EOF"},
                    ErrorCase{"INSERT INTO t (a,", "Expected identifier, got EOF"},
                    ErrorCase{"INSERT INTO t VALUES 1", R"(Expected LParen, got Number("1"))"},
                    ErrorCase{"INSERT INTO t VALUES (1), 2", R"(Expected LParen, got Number("2"))"},
                    ErrorCase{"INSERT INTO t VALUES (1 2)", R"(Expected Comma, got Number("2"))"},
                    ErrorCase{"INSERT INTO t VALUES (1", "Expected Comma, got EOF"},
                    ErrorCase{"INSERT INTO t VALUES (-1)", "Expected value"},
                    ErrorCase{"INSERT INTO t VALUES (x)", "Expected value"},
                    ErrorCase{"INSERT INTO t VALUES (1.2.3)", "Invalid number: 1.2.3"},
                    ErrorCase{"INSERT INTO t2 SELECT *, a FROM t", "Cannot have other columns with *"}));

// Update and Delete records hold at most one condition, so AND and OR are refused, with or without
// parentheses, instead of being cut down to the first part. Keeping only id = 5 out of "id = 5 AND
// b = 2" would change rows whose b is not 2; keeping only a = 1 out of the OR would miss rows. In
// SET, the column must be followed by "=" itself: "<" is an operator token too, yet it is refused
// by its text.
INSTANTIATE_TEST_SUITE_P(
    UpdateDelete, ParserErrors,
    testing::Values(ErrorCase{"UPDATE t SET a = b", "Expected value"},
                    ErrorCase{"UPDATE t SET a 1", R"(Expected Operator("="), got Number("1"))"},
                    ErrorCase{"UPDATE t SET a < 1", R"(Expected Operator("="), got Operator("<"))"},
                    ErrorCase{"UPDATE t a = 1", R"(Expected Keyword(Set), got Ident("a"))"},
                    ErrorCase{"UPDATE t SET", "Expected identifier, got EOF"},
                    ErrorCase{"UPDATE t SET a = 1 WHERE id = 5 AND b = 2",
                              "UPDATE with multiple WHERE conditions not supported yet"},
                    ErrorCase{"UPDATE t SET a = 1 WHERE (id = 5) OR (b = 2)",
                              "UPDATE with multiple WHERE conditions not supported yet"},
                    ErrorCase{"DELETE t WHERE a = 1", R"(Expected Keyword(From), got Ident("t"))"},
                    ErrorCase{"DELETE FROM t WHERE a = 1 OR a = 2",
                              "DELETE with multiple WHERE conditions not supported yet"},
                    ErrorCase{"DELETE FROM t WHERE a IS 1", "Expected NULL after IS or IS NOT"}));

// A token after a complete statement is refused: ignoring it would turn a misspelt WHERE, an alias or a
// missing comma into a change of every row, drop a misspelt AND's condition, or run half of two statements.
// Every statement kind answers the same text.
INSTANTIATE_TEST_SUITE_P(
    TrailingTokens, ParserErrors,
    testing::Values(
        ErrorCase{"SELECT * FROM t WHERE n > 1 ADN n < 3",
                  R"(Unexpected token after end of statement: Ident("ADN"))"},
        ErrorCase{"SELECT FROM t", R"(Unexpected token after end of statement: Ident("t"))"},
        ErrorCase{"SELECT a AS b FROM t", "Unexpected token after end of statement: Keyword(As)"},
        ErrorCase{"SELECT DISTINCT a FROM t", R"(Unexpected token after end of statement: Ident("a"))"},
        ErrorCase{"SELECT t.a FROM t", "Unexpected token after end of statement: Period"},
        ErrorCase{"SELECT 1 + 2 + 3", R"(Unexpected token after end of statement: Operator("+"))"},
        ErrorCase{"SELECT 1; DROP TABLE x", "Unexpected token after end of statement: Keyword(Drop)"},
        ErrorCase{"SELECT a FROM t LIMIT 5 WHERE a = 1",
                  "Unexpected token after end of statement: Keyword(Where)"},
        ErrorCase{"SELECT a FROM t OFFSET 2 LIMIT 5",
                  "Unexpected token after end of statement: Keyword(Limit)"},
        ErrorCase{"SELECT a FROM t WHERE (a = 1) b = 2",
                  R"(Unexpected token after end of statement: Ident("b"))"},
        ErrorCase{"SELECT a FROM t WHERE a = 1)", "Unexpected token after end of statement: RParen"},
        ErrorCase{"CREATE DATABASE my-db", R"(Unexpected token after end of statement: Operator("-"))"},
        ErrorCase{"CREATE TABLE t (a INT) x", R"(Unexpected token after end of statement: Ident("x"))"},
        ErrorCase{"DROP TABLE t u", R"(Unexpected token after end of statement: Ident("u"))"},
        ErrorCase{"USE my-db", R"(Unexpected token after end of statement: Operator("-"))"},
        ErrorCase{"RESTORE nightly", R"(Unexpected token after end of statement: Ident("nightly"))"},
        ErrorCase{"BACKUP nightly", R"(Unexpected token after end of statement: Ident("nightly"))"},
        ErrorCase{"SHOW TABLES junk", R"(Unexpected token after end of statement: Ident("junk"))"},
        ErrorCase{"SHOW TABLES; DROP TABLE x", "Unexpected token after end of statement: Keyword(Drop)"},
        ErrorCase{"DESC t x", R"(Unexpected token after end of statement: Ident("x"))"},
        ErrorCase{"CREATE USER bob PASSWORD pw extra",
                  R"(Unexpected token after end of statement: Ident("extra"))"},
        ErrorCase{"DROP USER bob;;", "Unexpected token after end of statement: Semicolon"},
        ErrorCase{"INSERT INTO t VALUES (1) junk",
                  R"(Unexpected token after end of statement: Ident("junk"))"},
        ErrorCase{"INSERT INTO t SELECT * FROM u x",
                  R"(Unexpected token after end of statement: Ident("x"))"},
        ErrorCase{"UPDATE t SET a = 1 WHER id = 5",
                  R"(Unexpected token after end of statement: Ident("WHER"))"},
        ErrorCase{"UPDATE t SET a = 1 b = 2", R"(Unexpected token after end of statement: Ident("b"))"},
        ErrorCase{"UPDATE t SET a = 1 WHERE id = 5 LIMIT 1",
                  "Unexpected token after end of statement: Keyword(Limit)"},
        ErrorCase{"UPDATE t SET a = 1; DELETE FROM t",
                  "Unexpected token after end of statement: Keyword(Delete)"},
        ErrorCase{"DELETE FROM t x WHERE id = 5", R"(Unexpected token after end of statement: Ident("x"))"},
        ErrorCase{"DELETE FROM t WHEREid = 5",
                  R"(Unexpected token after end of statement: Ident("WHEREid"))"},
        ErrorCase{"DELETE FROM t WHERE id = 5 ;;", "Unexpected token after end of statement: Semicolon"},
        ErrorCase{"DELETE FROM t WHERE id = 5 'x'",
                  R"(Unexpected token after end of statement: String("x"))"}));

// Pins what the parser lets through as well as the plain forms. A trailing comma is dropped, so
// "(a,)" gives one column and "(1,)" one value. Empty parentheses give the same empty column list
// as leaving the list out, and "VALUES ()" is one row with no values, not zero rows. Rows of
// different widths, (1) and (2, 2), parse without complaint, so whoever uses the record can't rely
// on equal widths. A quoted date becomes a timestamp at midnight, while 'a' stays text.
TEST(Insert, ReadsNamesAndRows) {
  using Rows = std::vector<std::vector<Value>>;
  const Value one = Value::make_int(1), two = Value::make_int(2);
  const struct {
    const char* text;
    // Compared as a whole with ==, so a field left out of an expected record is still checked,
    // against its default.
    stmt::Insert record;
  } cases[] = {
      {"INSERT INTO t VALUES (1, 'a'), (2, 'b')",
       {"t", {}, insert_source::Values{Rows{{one, Value::make_text("a")}, {two, Value::make_text("b")}}}}},
      {"INSERT INTO t (a, b) VALUES (1, 2);", {"t", {"a", "b"}, insert_source::Values{Rows{{one, two}}}}},
      {"INSERT INTO t () VALUES ()", {"t", {}, insert_source::Values{Rows{{}}}}},
      {"INSERT INTO t (a,) VALUES (1,)", {"t", {"a"}, insert_source::Values{Rows{{one}}}}},
      {"INSERT INTO t VALUES (1), (2, 2)", {"t", {}, insert_source::Values{Rows{{one}, {two, two}}}}},
      {"INSERT INTO t VALUES (NULL, TRUE, '2024-01-31')",
       {"t",
        {},
        insert_source::Values{Rows{{Value::null(), Value::make_bool(true),
                                    Value::make_timestamp(*Timestamp::from_parts(2024, 1, 31, 0, 0, 0))}}}}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed text
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(parse_as<stmt::Insert>(c.text), c.record) << c.text;
}

// The source of an Insert is a variant: literal rows or a nested Select. These cases check that
// the second alternative is chosen and that the target's names stay apart from those of the query.
TEST(Insert, TakesItsRowsFromASubSelect) {
  stmt::Insert insert = parse_as<stmt::Insert>("INSERT INTO t2 SELECT * FROM t WHERE a > 1");
  EXPECT_EQ(insert.columns, std::vector<std::string>{});
  // Points into insert, so it is valid only while insert lives and keeps this alternative; the
  // ASSERT below must come before the dereference.
  const auto* query = std::get_if<insert_source::Query>(&insert.source);
  ASSERT_NE(query, nullptr);
  EXPECT_EQ(query->select, (stmt::Select{{"*"}, "t", {cond("a", ">", Value::make_int(1))}, {}, {}, {}}));

  // The column list belongs to the target t2 and the select list to the source t: x and a differ,
  // and neither replaces the other.
  stmt::Insert named = parse_as<stmt::Insert>("INSERT INTO t2 (x) SELECT a FROM t");
  EXPECT_EQ(named.columns, std::vector<std::string>{"x"});
  // Must stop the test on failure, since std::get on the next line throws when the variant holds
  // another alternative.
  ASSERT_TRUE(std::holds_alternative<insert_source::Query>(named.source));
  EXPECT_EQ(std::get<insert_source::Query>(named.source).select.table, "t");
}

// Assignments keep their written order, and a missing WHERE is nullopt, which is distinct from a
// condition. Parentheses around the single condition and one closing semicolon leave no trace in
// the record. The lower-case case shows that keywords match in any case, and that user and key,
// used as column names, come back as USER and KEY while t keeps its spelling. "is not null"
// becomes the operator "IS NOT" with a null value as its operand.
TEST(Update, ReadsAssignmentsAndOneCondition) {
  const struct {
    const char* text;
    stmt::Update record;
  } cases[] = {
      {"UPDATE t SET a = 1, b = 'x' WHERE id = 5",
       {"t", {{"a", Value::make_int(1)}, {"b", Value::make_text("x")}}, cond("id", "=", Value::make_int(5))}},
      {"UPDATE t SET a = 1", {"t", {{"a", Value::make_int(1)}}, std::nullopt}},
      {"UPDATE t SET a = 1;", {"t", {{"a", Value::make_int(1)}}, std::nullopt}},
      {"UPDATE t SET a = 1 WHERE (id = 5);",
       {"t", {{"a", Value::make_int(1)}}, cond("id", "=", Value::make_int(5))}},
      {"update t set user = null where key is not null",
       {"t", {{"USER", Value::null()}}, cond("KEY", "IS NOT", Value::null())}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_as<stmt::Update>(c.text), c.record) << c.text;
}

// A DELETE without WHERE must give nullopt, with or without the semicolon.
TEST(Delete, ReadsTheTableAndOneCondition) {
  EXPECT_EQ(parse_as<stmt::Delete>("DELETE FROM t"), (stmt::Delete{"t", std::nullopt}));
  EXPECT_EQ(parse_as<stmt::Delete>("DELETE FROM t;"), (stmt::Delete{"t", std::nullopt}));
  EXPECT_EQ(parse_as<stmt::Delete>("DELETE FROM t WHERE a IS NULL"),
            (stmt::Delete{"t", cond("a", "IS", Value::null())}));
  // Nested parentheses unwrap to the bare condition, 2.5 is read as a double, and the "--" comment
  // is skipped, so it does not count as a token left after the statement.
  EXPECT_EQ(parse_as<stmt::Delete>("DELETE FROM t WHERE ((a >= 2.5)) -- note"),
            (stmt::Delete{"t", cond("a", ">=", Value::make_double(2.5))}));
}

}  // namespace
}  // namespace vorn::sql
