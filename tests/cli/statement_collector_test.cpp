#include "cli/statement_collector.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::cli {
namespace {

using Kind = ShellCommand::Kind;

struct Step {
  std::string line;
  Kind kind;
  std::string statement = {};
};

struct CollectCase {
  const char* name;
  std::vector<Step> steps;
  bool pending_after = false;
};

TEST(StatementCollector, TurnsLinesIntoCommands) {
  const std::vector<CollectCase> cases = {
      {"semicolon ends and is not sent", {{"SELECT 1;", Kind::Execute, "SELECT 1"}}},
      // Joined with a line feed, not a blank, so that a comment at the end of a line ends there.
      {"two lines joined by a line feed", {{"SELECT", Kind::None}, {"  1;", Kind::Execute, "SELECT\n1"}}},
      {"a trailing comment ends with its line",
       {{"DELETE FROM items -- keep the rest", Kind::None},
        {"WHERE id = 1;", Kind::Execute, "DELETE FROM items -- keep the rest\nWHERE id = 1"}}},
      {"so does a // comment",
       {{"SELECT a // why", Kind::None}, {"FROM t;", Kind::Execute, "SELECT a // why\nFROM t"}}},
      {"every final semicolon goes", {{"SELECT 1;;;", Kind::Execute, "SELECT 1"}}},
      {"a lone semicolon gives an empty statement", {{";", Kind::Execute, ""}}},
      {"inner semicolons stay", {{"SELECT 1; SELECT 2;", Kind::Execute, "SELECT 1; SELECT 2"}}},
      // A ";" inside a string or a comment ends nothing, so the statement stays open for the next line.
      {"a semicolon inside quotes leaves the statement open",
       {{"INSERT INTO t VALUES ('a;", Kind::None},
        {"b');", Kind::Execute, "INSERT INTO t VALUES ('a;\nb')"}}},
      {"a semicolon in a trailing comment leaves it open",
       {{"DELETE FROM items -- where id = 1;", Kind::None},
        {"WHERE id = 1;", Kind::Execute, "DELETE FROM items -- where id = 1;\nWHERE id = 1"}}},
      {"and so does one in a block comment",
       {{"SELECT 1 /* a;", Kind::None}, {"b */;", Kind::Execute, "SELECT 1 /* a;\nb */"}}},
      {"a quoted semicolon inside the line stays",
       {{"INSERT INTO t VALUES ('a;b');", Kind::Execute, "INSERT INTO t VALUES ('a;b')"}}},
      {"exit leaves an open string behind",
       {{"SELECT 'a", Kind::None}, {"exit", Kind::Exit}, {"SELECT 1;", Kind::Execute, "SELECT 1"}}},
      {"a trailing comment keeps the statement open", {{"SELECT 1; -- note", Kind::None}}, true},
      {"comment and blank lines do nothing",
       {{"-- comment", Kind::None},
        {"", Kind::None},
        {" \t ", Kind::None},
        {"SELECT 1;", Kind::Execute, "SELECT 1"}}},
      {"comment lines inside a statement are left out",
       {{"SELECT", Kind::None}, {"-- why", Kind::None}, {"1;", Kind::Execute, "SELECT\n1"}}},
      {"Unicode white space is trimmed", {{"\tSELECT 1;\xE3\x80\x80\xC2\xA0", Kind::Execute, "SELECT 1"}}},
      {"exit in any case, with blanks", {{"  EXIT  ", Kind::Exit}}},
      {"Exit", {{"Exit", Kind::Exit}}},
      {"exit drops a pending statement", {{"SELECT", Kind::None}, {"exit", Kind::Exit}}},
      {"exit with a semicolon is a statement", {{"exit;", Kind::Execute, "exit"}}},
      {"exits is no exit", {{"exits", Kind::None}}, true},
      {"help is no command of the shell", {{"help;", Kind::Execute, "help"}}},
      {"source in any case", {{"source 'a.sql';", Kind::Source, "source 'a.sql'"}}},
      {"SOURCE without a path", {{"SOURCE;", Kind::Source, "SOURCE"}}},
  };
  for (const CollectCase& c : cases) {
    SCOPED_TRACE(c.name);
    StatementCollector collector;
    for (const Step& step : c.steps) {
      const ShellCommand command = collector.feed(step.line);
      EXPECT_EQ(command.kind, step.kind) << step.line;
      EXPECT_EQ(command.statement, step.statement) << step.line;
    }
    EXPECT_EQ(collector.has_pending(), c.pending_after);
  }
}

}  // namespace
}  // namespace vorn::cli
