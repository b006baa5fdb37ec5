#include "cli/statement_splitter.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace vorn::cli {
namespace {

using Pieces = std::vector<std::string_view>;
using State = LexicalState;

TEST(StatementSplitter, SplitsOnlyAtSemicolonsTheServerReadsAsSemicolons) {
  struct Case {
    std::string_view text;
    Pieces pieces;
  };
  const Case cases[] = {
      {"", {""}},
      {"SELECT 1; SELECT 2", {"SELECT 1", " SELECT 2"}},
      {"SELECT 1;;", {"SELECT 1", "", ""}},
      {"INSERT INTO t VALUES ('a;b');", {"INSERT INTO t VALUES ('a;b')", ""}},
      {"SELECT \"a;b\"; x", {"SELECT \"a;b\"", " x"}},
      // No escapes: '' closes the string and opens the next one.
      {"SELECT 'it''s;'; x", {"SELECT 'it''s;'", " x"}},
      {"SELECT 'it\\'; x", {"SELECT 'it\\'", " x"}},
      {"SELECT '\";'; \"';\"; x", {"SELECT '\";'", " \"';\"", " x"}},
      {"SELECT 'a;", {"SELECT 'a;"}},
      {"DELETE FROM items -- not all; only\nWHERE id = 1;",
       {"DELETE FROM items -- not all; only\nWHERE id = 1", ""}},
      {"SELECT a // why; not\nFROM t; x", {"SELECT a // why; not\nFROM t", " x"}},
      {"1--2;\n3; x", {"1--2;\n3", " x"}},
      {"a -- c\r\n; x", {"a -- c\r\n", " x"}},
      {"a -- c;", {"a -- c;"}},
      {"a /* c; */ b; x", {"a /* c; */ b", " x"}},
      {"a /* c;\nd; */; x", {"a /* c;\nd; */", " x"}},
      {"a /*/ ; */ b; x", {"a /*/ ; */ b", " x"}},  // the opening star cannot close the comment
      {"a /* c; x", {"a /* c; x"}},
      {"a - -; b /; c", {"a - -", " b /", " c"}},  // operators, not comment openers
      {"a */; b", {"a */", " b"}},
      {"-- 'x\n'; y'; z", {"-- 'x\n'; y'", " z"}},  // a quote in a comment opens nothing
      {"'--'; x", {"'--'", " x"}},                  // nor does a comment opener in a string
      {"SELECT 'ä;ß'; ä", {"SELECT 'ä;ß'", " ä"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_statements(c.text), c.pieces) << c.text;
}

TEST(StatementSplitter, TellsWhetherATextEndsAStatement) {
  struct Case {
    std::string_view text;
    State start;
    bool ends;
  };
  const Case cases[] = {
      {";", State::Text, true},
      {"SELECT 1;", State::Text, true},
      {"SELECT 1", State::Text, false},
      {"SELECT 1; -- note", State::Text, false},
      {"SELECT 'a;", State::Text, false},
      {"SELECT 'a';", State::Text, true},
      {"SELECT \"a;", State::Text, false},
      {"DELETE FROM items -- where id = 1;", State::Text, false},
      {"SELECT a // why;", State::Text, false},
      {"a /* x;", State::Text, false},
      {"a /* x */;", State::Text, true},
      {"a -;", State::Text, true},
      {"b;", State::SingleQuoted, false},
      {"b';", State::SingleQuoted, true},
      {"b';", State::DoubleQuoted, false},
      {"x */ y;", State::BlockComment, true},
      {"y;", State::BlockComment, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ends_statement(c.text, c.start), c.ends) << c.text << " from " << static_cast<int>(c.start);
  }
}

TEST(StatementSplitter, CarriesTheStateFromOnePartOfATextToTheNext) {
  struct Case {
    std::string_view text;
    State start;
    State end;
  };
  const Case cases[] = {
      {"SELECT 'a", State::Text, State::SingleQuoted},
      {"SELECT \"a'", State::Text, State::DoubleQuoted},
      {"SELECT 'a''", State::Text, State::SingleQuoted},
      {"SELECT 1 -- x", State::Text, State::LineComment},
      {"SELECT 1 -- x\n", State::Text, State::Text},
      {"SELECT 1 /* x\n", State::Text, State::BlockComment},
      {"/*/", State::Text, State::BlockComment},
      {"/**/", State::Text, State::Text},
      {"b\nc", State::SingleQuoted, State::SingleQuoted},
      {"b'", State::SingleQuoted, State::Text},
      {"b\"", State::DoubleQuoted, State::Text},
      {"\n", State::LineComment, State::Text},
      {"*/", State::BlockComment, State::Text},
      {"", State::BlockComment, State::BlockComment},
  };
  for (const Case& c : cases) EXPECT_EQ(lexical_state_after(c.text, c.start), c.end) << c.text;
}

}  // namespace
}  // namespace vorn::cli
