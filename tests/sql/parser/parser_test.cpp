/*
 * Checks how the parser turns statements other than queries into records, and the exact error text
 * when it cannot. Failing statements sit in tables that run through one parameterized test;
 * successful ones are parsed with parse_as and compared with the expected record. A separate test
 * drives check, expect and expect_identifier directly, because the statement parsers' behaviour at
 * a mismatch shows in the same texts.
 */
#include "sql/parser/parser.hpp"

#include <gtest/gtest.h>

#include "parse_test_util.hpp"

namespace vorn::sql {
namespace {

using test::ErrorCase;
using test::parse;
using test::parse_as;
using test::parse_error;
using test::ParserErrors;

TEST_P(ParserErrors, StopAtTheFirstMismatchWithItsText) {
  EXPECT_EQ(parse_error(GetParam().input), GetParam().error) << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Dispatch, ParserErrors,
    testing::Values(ErrorCase{"", "Empty statement"}, ErrorCase{"  -- only a note", "Empty statement"},
                    ErrorCase{"/* open", "Empty statement"},
                    ErrorCase{";", "Unknown statement starting with: Semicolon"},
                    ErrorCase{"FOO", R"(Unknown statement starting with: Ident("FOO"))"},
                    ErrorCase{"'x'", R"(Unknown statement starting with: String("x"))"},
                    ErrorCase{"WHERE", "Unknown statement starting with: Keyword(Where)"},
                    ErrorCase{"SHOW", "Expected DATABASES, TABLES, or BACKUPS after SHOW"},
                    ErrorCase{"SHOW BACKUP", "Expected DATABASES, TABLES, or BACKUPS after SHOW"},
                    ErrorCase{"SHOW BACKUPSS", "Expected DATABASES, TABLES, or BACKUPS after SHOW"},
                    ErrorCase{"DESC", "Expected identifier, got EOF"},
                    ErrorCase{"USE 'shop'", R"(Expected identifier, got String("shop"))"},
                    ErrorCase{"DROP INDEX i", "Expected DATABASE, TABLE, or USER after DROP"},
                    ErrorCase{"DROP TABLE 5", R"(Expected identifier, got Number("5"))"}));

// Commas between columns are optional, which shapes some messages. In "a INT NOT NULL" the column
// a ends after INT, NOT is read as the next column's name, and NULL then fails as its data type. A
// table-level key is looked up by exact spelling among the columns read so far, so both "A" for a
// and a key placed before its column fail. A password must be a name or a string: the keyword
// "user" is refused there, although it may serve as a user name.
INSTANTIATE_TEST_SUITE_P(
    Create, ParserErrors,
    testing::Values(ErrorCase{"CREATE INDEX i", "Expected DATABASE, TABLE, or USER after CREATE"},
                    ErrorCase{"CREATE", "Expected DATABASE, TABLE, or USER after CREATE"},
                    ErrorCase{"CREATE DATABASE 'shop'", R"(Expected identifier, got String("shop"))"},
                    ErrorCase{"CREATE USER bob 'pw'", "Expected WITH PASSWORD or PASSWORD"},
                    ErrorCase{"CREATE USER bob WITH 'pw'", R"(Expected Keyword(Password), got String("pw"))"},
                    ErrorCase{"CREATE USER bob PASSWORD 123", "Expected password identifier or string"},
                    ErrorCase{"CREATE USER bob WITH PASSWORD", "Expected password identifier or string"},
                    ErrorCase{"CREATE USER bob PASSWORD user", "Expected password identifier or string"},
                    ErrorCase{"CREATE TABLE t", "Expected LParen, got EOF"},
                    ErrorCase{"CREATE TABLE t (a INT", "Expected RParen, got EOF"},
                    ErrorCase{"CREATE TABLE t (a VARCHAR)", "Expected data type"},
                    ErrorCase{"CREATE TABLE t (a INT NOT NULL)", "Expected data type"},
                    ErrorCase{"CREATE TABLE t (a)", "Expected data type"},
                    ErrorCase{"CREATE TABLE t (a INT, FOREIGN KEY (b) REFERENCES u (id))",
                              "Foreign key constraint references unknown column 'b'"},
                    ErrorCase{"CREATE TABLE t (a INT, FOREIGN KEY (A) REFERENCES u (id))",
                              "Foreign key constraint references unknown column 'A'"},
                    ErrorCase{"CREATE TABLE t (FOREIGN KEY (a) REFERENCES u (id), a INT)",
                              "Foreign key constraint references unknown column 'a'"},
                    ErrorCase{"CREATE TABLE t (a INT FOREIGN REFERENCES u (id))",
                              "Expected Keyword(Key), got Keyword(References)"},
                    ErrorCase{"CREATE TABLE t (a INT FOREIGN KEY u (id))",
                              R"(Expected Keyword(References), got Ident("u"))"},
                    ErrorCase{"CREATE TABLE t (a INT FOREIGN KEY REFERENCES u id)",
                              R"(Expected LParen, got Ident("id"))"},
                    ErrorCase{"CREATE TABLE t (a INT FOREIGN KEY (x REFERENCES u (id))",
                              "Expected RParen, got Keyword(References)"}));

// check only looks at the current token; expect also steps past it, but only on a match. The
// payload counts, so the name "Orders" does not match "orders".
TEST(ParserPrimitives, CheckAndExpectMatchWholeTokensAndFailWithoutMoving) {
  Parser parser("orders , x");
  EXPECT_TRUE(parser.check(Token::ident("orders")));
  EXPECT_FALSE(parser.check(Token::ident("Orders")));
  Status failed = parser.expect(Token::comma());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.message(), R"(Expected Comma, got Ident("orders"))");
  // The position counts tokens, and the failed expect left it at the first one, so the same token
  // can be tried again.
  EXPECT_EQ(parser.pos(), 0u);
  EXPECT_TRUE(parser.expect(Token::ident("orders")));
  EXPECT_TRUE(parser.expect(Token::comma()));
  Result<std::string> name = parser.expect_identifier();
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "x");
  EXPECT_TRUE(parser.check(Token::eof()));
  Result<std::string> missing = parser.expect_identifier();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Expected identifier, got EOF");
  // Three tokens were consumed: orders, the comma and x. The failed call at the end of the input
  // did not move past it.
  EXPECT_EQ(parser.pos(), 3u);
}

// A keyword token does not keep the written text, so as a name it becomes the keyword's
// upper-cased name. Aliases show this most: "boolean" arrives as BOOL and "string" as TEXT. Plain
// identifiers such as "Shop" keep their case.
TEST(ParserNames, KeywordsUsedAsNamesArriveInCapitals) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {
      {"USE Shop", "Shop"},     {"USE user", "USER"},    {"USE key", "KEY"},     {"USE desc", "DESC"},
      {"USE backup", "BACKUP"}, {"USE boolean", "BOOL"}, {"USE string", "TEXT"}, {"USE naïve", "naïve"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_as<stmt::Use>(c.text).name, c.name) << c.text;
}

// BACKUPS is not a keyword but lexes as an identifier, so SHOW has to compare it without regard to
// case; the last two lines cover that.
TEST(ParserDispatch, OneSemicolonCommentsAndBlanksMayFollowAStatement) {
  EXPECT_TRUE(std::holds_alternative<stmt::ShowTables>(*parse("SHOW TABLES;")));
  EXPECT_TRUE(std::holds_alternative<stmt::ShowTables>(*parse("SHOW TABLES ; -- done\n /* really */ ")));
  EXPECT_TRUE(std::holds_alternative<stmt::ShowDatabases>(*parse("SHOW DATABASES")));
  EXPECT_TRUE(std::holds_alternative<stmt::ShowBackups>(*parse("SHOW backups")));
  EXPECT_TRUE(std::holds_alternative<stmt::ShowBackups>(*parse("SHOW Backups")));
}

// The name after BACKUP and RESTORE is optional, and its absence gives nullopt rather than an
// empty text. Single and double quotes are both accepted around it and are not part of the name.
TEST(ParserDefinitions, BuildTheirRecords) {
  EXPECT_EQ(parse_as<stmt::CreateDatabase>("CREATE DATABASE Shop").name, "Shop");
  EXPECT_EQ(parse_as<stmt::DropDatabase>("DROP DATABASE shop").name, "shop");
  EXPECT_EQ(parse_as<stmt::DropTable>("DROP TABLE t;").name, "t");
  EXPECT_EQ(parse_as<stmt::DropUser>("DROP USER bob").username, "bob");
  EXPECT_EQ(parse_as<stmt::Describe>("DESC t").table, "t");
  EXPECT_EQ(parse_as<stmt::Describe>("DESCRIBE t").table, "t");
  EXPECT_EQ(parse_as<stmt::Backup>("BACKUP 'nightly'").name, "nightly");
  EXPECT_EQ(parse_as<stmt::Backup>("BACKUP").name, std::nullopt);
  EXPECT_EQ(parse_as<stmt::Restore>("RESTORE \"v1\"").name, "v1");
  EXPECT_EQ(parse_as<stmt::Restore>("RESTORE").name, std::nullopt);
}

// An unquoted password keeps its letter case, and a quoted one loses only its quotes. The user
// name follows the usual rule for names, so the keyword "user" is stored as USER.
TEST(ParserCreateUser, TakesThePasswordAsWritten) {
  const struct {
    const char* text;
    stmt::CreateUser record;
  } cases[] = {
      {"CREATE USER bob WITH PASSWORD Secret1", {"bob", "Secret1"}},
      {"CREATE USER bob PASSWORD 'p@ss word'", {"bob", "p@ss word"}},
      {"CREATE USER user WITH PASSWORD \"x\"", {"USER", "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_as<stmt::CreateUser>(c.text), c.record) << c.text;
}

// Builds an expected column; fields not set here keep the defaults of ColumnDef, so a parser that
// changes one of them makes the comparison fail.
ColumnDef column(std::string name, DataType type, bool primary = false,
                 std::optional<ForeignKeyRef> foreign = std::nullopt) {
  ColumnDef def;
  def.name = std::move(name);
  def.data_type = type;
  def.is_primary = primary;
  def.foreign = std::move(foreign);
  return def;
}

// The table also fixes what the grammar tolerates: no columns at all, a trailing comma, missing
// commas between columns, and PRIMARY without KEY. In a column's own FOREIGN KEY the name in
// parentheses is optional and ignored, so "(x)" on column a still refers from a. When a column has
// two references the later one wins: v (w) is replaced by u (id).
TEST(ParserCreateTable, ReadsColumnTypesAndConstraints) {
  const ForeignKeyRef to_u{"u", "id"};
  const struct {
    const char* text;
    std::vector<ColumnDef> columns;
  } cases[] = {
      {"CREATE TABLE t ()", {}},
      {"CREATE TABLE t (a INT, b TEXT,)", {column("a", DataType::Int), column("b", DataType::Text)}},
      {"CREATE TABLE t (a INT b TEXT)", {column("a", DataType::Int), column("b", DataType::Text)}},
      {"CREATE TABLE t (id SERIAL PRIMARY KEY, flag BOOLEAN, note STRING)",
       {column("id", DataType::Serial, true), column("flag", DataType::Bool),
        column("note", DataType::Text)}},
      {"CREATE TABLE t (a float, b double, c bool, d timestamp, e uuid, f Text PRIMARY)",
       {column("a", DataType::Float), column("b", DataType::Double), column("c", DataType::Bool),
        column("d", DataType::Timestamp), column("e", DataType::UUID), column("f", DataType::Text, true)}},
      {"CREATE TABLE t (a INT FOREIGN KEY REFERENCES u (id))", {column("a", DataType::Int, false, to_u)}},
      {"CREATE TABLE t (a INT FOREIGN KEY (x) REFERENCES u (id) PRIMARY KEY)",
       {column("a", DataType::Int, true, to_u)}},
      {"CREATE TABLE t (a INT FOREIGN KEY REFERENCES v (w) FOREIGN KEY REFERENCES u (id))",
       {column("a", DataType::Int, false, to_u)}},
      {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u (id))",
       {column("a", DataType::Int, false, to_u)}},
      // The table-level key marks the first column of that name and replaces its reference.
      {"CREATE TABLE t (a INT FOREIGN KEY REFERENCES v (w), a TEXT, FOREIGN KEY (a) REFERENCES u (id))",
       {column("a", DataType::Int, false, to_u), column("a", DataType::Text)}},
      {"CREATE TABLE t (user INT, key TEXT)", {column("USER", DataType::Int), column("KEY", DataType::Text)}},
  };
  for (const auto& c : cases) {
    // When the parse fails, parse_as records the failure and returns a default record, so the loop
    // goes on to the next case instead of stopping.
    stmt::CreateTable table = parse_as<stmt::CreateTable>(c.text);
    EXPECT_EQ(table.name, "t") << c.text;
    // Compares the whole list, so the order of the columns and their number count as well as their
    // fields.
    EXPECT_EQ(table.columns, c.columns) << c.text;
  }
}

}  // namespace
}  // namespace vorn::sql
