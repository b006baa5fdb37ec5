/*
 * Checks how script text becomes statements to send: comment lines are dropped, the rest is split
 * at semicolons outside strings and comments, and the path is taken out of a SOURCE statement.
 * Most expectations are exact texts, so they also fix which blanks and line breaks survive.
 */
#include "cli/script.hpp"

#include <gtest/gtest.h>

namespace vorn::cli {
namespace {

using Lines = std::vector<std::string>;

TEST(Script, NonCommentLinesKeepOtherLinesUnchanged) {
  // The parentheses around Lines{...} keep the preprocessor from taking the comma between the
  // elements as a separator of macro arguments.
  EXPECT_EQ(non_comment_lines("SELECT a\r\n  -- note\n FROM t\n"), (Lines{"SELECT a", " FROM t"}));
  EXPECT_EQ(non_comment_lines("-- only"), Lines{});
  EXPECT_EQ(non_comment_lines("a\r"), Lines{"a\r"});  // a carriage return goes only before a line feed
}

// The blank after the keyword decides between the last two cases: with it the path is present but
// empty, without it there is no path at all. Repeated quotes are removed too, as in ''x.sql''.
TEST(Script, SourcePathIsTrimmedThenUnquoted) {
  struct Case {
    const char* statement;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"source 'a.sql'", "a.sql"},
      {"SOURCE  \"My File.SQL\" ", "My File.SQL"},
      {"SOURCE ''x.sql''", "x.sql"},
      {"SOURCE '\"b.sql\"'", "b.sql"},
      {"SOURCE \"'c.sql'\"", "'c.sql'"},  // single quotes go first, and these are inside double ones
      {"SOURCE ", ""},
      {"SOURCE", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(source_path(c.statement), c.path) << c.statement;
}

TEST(Script, StatementsAreSplitAtTheSemicolonsThatEndThem) {
  EXPECT_EQ(script_statements("INSERT INTO t VALUES (1);\n-- note\nSELECT * FROM t;\n"),
            (Lines{"INSERT INTO t VALUES (1)", "SELECT * FROM t"}));
  // Lines are joined with line feeds, not blanks, so that a comment at the end of a line ends there.
  EXPECT_EQ(script_statements("SELECT\r\n   a\n\n FROM t"), Lines{"SELECT\na\nFROM t"});
  // Neither lone semicolons nor comment lines yield empty statements.
  EXPECT_EQ(script_statements(";\n;  \n-- end\n"), Lines{});
}

TEST(Script, SemicolonsInsideStringsAndCommentsEndNoStatement) {
  EXPECT_EQ(script_statements("INSERT INTO t VALUES ('a;b');\nSELECT \";\";"),
            (Lines{"INSERT INTO t VALUES ('a;b')", "SELECT \";\""}));
  EXPECT_EQ(script_statements("DELETE FROM items -- not all; only\nWHERE id = 1;\n"),
            Lines{"DELETE FROM items -- not all; only\nWHERE id = 1"});
  // Trimming of lines also applies inside a block comment: the blank before b is gone, while both
  // semicolons stay.
  EXPECT_EQ(script_statements("SELECT 1 /* a;\n b; */;"), Lines{"SELECT 1 /* a;\nb; */"});
}

TEST(Script, TrailingCommentEndsWithItsLine) {
  EXPECT_EQ(script_statements("DELETE FROM items -- keep the rest\nWHERE id = 1;\n"),
            Lines{"DELETE FROM items -- keep the rest\nWHERE id = 1"});
  EXPECT_EQ(script_statements("SELECT a // why\r\nFROM t;"), Lines{"SELECT a // why\nFROM t"});
}

TEST(Script, ByteOrderMarkAndCarriageReturnsMakeNoDifference) {
  const std::string_view with_lf = "CREATE TABLE t (a INT);\n-- rows\nINSERT INTO t\n  VALUES (1);\n";
  const Lines expected{"CREATE TABLE t (a INT)", "INSERT INTO t\nVALUES (1)"};
  EXPECT_EQ(script_statements(with_lf), expected);
  EXPECT_EQ(script_statements("\xEF\xBB\xBF" + std::string(with_lf)), expected);
  // The mark is a literal of its own because a hex escape takes as many hex digits as follow:
  // joined to CREATE, the C would be read as part of \xBF.
  EXPECT_EQ(script_statements("\xEF\xBB\xBF"
                              "CREATE TABLE t (a INT);\r\n-- rows\r\nINSERT INTO t\r\n  VALUES (1);\r\n"),
            expected);
}

}  // namespace
}  // namespace vorn::cli
