// What the shell sends and shows for what it reads, through pipes against the real server: a comment at the
// end of a line ends with it, at the prompt and in a script; a ";" inside a string or a comment ends no
// statement; a byte-order mark and CRLF line ends change nothing; control characters stored in the data
// reach the output only in their escaped form.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "e2e/support/shell_fixture.hpp"

namespace vorn::e2e {
namespace {

using ShellInput = ShellEndToEnd;

// Runs the shell on `input` with colours off against a fresh server in `dir`; its standard output.
std::string run_piped(const std::filesystem::path& dir, std::string_view input) {
  ServerProcess server(dir, kShellPort);
  server.start_and_wait();
  auto shell = start_shell(dir, {"NO_COLOR=1"});
  shell->write_input(input);
  shell->close_input();
  EXPECT_EQ(shell->wait_for_exit(), 0);
  EXPECT_EQ(shell->err(), "");
  return shell->out();
}

constexpr std::string_view kItems =
    "CREATE DATABASE shop;\n"
    "USE shop;\n"
    "CREATE TABLE items (id INT PRIMARY KEY, name TEXT);\n"
    "INSERT INTO items VALUES (1, 'pen'), (2, 'ink'), (3, 'cap');\n";

TEST_F(ShellInput, TrailingCommentEndsWithItsLineAtThePromptAndInAScript) {
  test::write_file(dir_ / "tidy.sql", "DELETE FROM items // only the ink\nWHERE id = 2;\n");
  run_in_private_network([&] {
    const std::string out = run_piped(dir_.path(), std::string(kItems) +
                                                       "DELETE FROM items -- keep the rest\n"
                                                       "WHERE id = 1;\n"
                                                       "SELECT id FROM items ORDER BY id;\n"
                                                       "SOURCE tidy.sql;\n"
                                                       "SELECT id FROM items ORDER BY id;\n");
    EXPECT_NE(out.find("┌────┐\n"
                       "│ id │\n"
                       "╞════╡\n"
                       "│ 2  │\n"
                       "├╌╌╌╌┤\n"
                       "│ 3  │\n"
                       "└────┘\n"
                       "2 rows in set\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Running: DELETE FROM items // only the ink\nWHERE id = 2\n"), std::string::npos)
        << out;
    EXPECT_TRUE(
        out.ends_with("┌────┐\n"
                      "│ id │\n"
                      "╞════╡\n"
                      "│ 3  │\n"
                      "└────┘\n"
                      "1 row in set\n"
                      "vorndb> "))
        << out;
  });
}

TEST_F(ShellInput, SemicolonInsideAStringOrACommentEndsNoStatement) {
  test::write_file(dir_ / "tidy.sql",
                   "DELETE FROM items -- not all; only\n"
                   "WHERE id = 1;\n"
                   "INSERT INTO items VALUES (4, 'a;b');\n");
  run_in_private_network([&] {
    const std::string out = run_piped(dir_.path(), std::string(kItems) +
                                                       "SOURCE tidy.sql;\n"
                                                       "SELECT id, name FROM items ORDER BY id;\n"
                                                       "DELETE FROM items -- where id = 2;\n"
                                                       "WHERE id = 2;\n"
                                                       "INSERT INTO items VALUES (5, 'c;\n"
                                                       "d');\n"
                                                       "SELECT id, name FROM items ORDER BY id;\n");
    EXPECT_NE(out.find("Running: DELETE FROM items -- not all; only\n"
                       "WHERE id = 1\n"
                       "Query OK. 1 rows deleted.\n"
                       "Running: INSERT INTO items VALUES (4, 'a;b')\n"
                       "Inserted 1 rows\n"
                       "Script execution finished.\n"
                       "vorndb> ┌────┬──────┐\n"
                       "│ id ┆ name │\n"
                       "╞════╪══════╡\n"
                       "│ 2  ┆ ink  │\n"
                       "├╌╌╌╌┼╌╌╌╌╌╌┤\n"
                       "│ 3  ┆ cap  │\n"
                       "├╌╌╌╌┼╌╌╌╌╌╌┤\n"
                       "│ 4  ┆ a;b  │\n"
                       "└────┴──────┘\n"
                       "3 rows in set\n"),
              std::string::npos)
        << out;
    // At the prompt the line's last ";" is in a comment or a string, so the next prompt is a continuation.
    EXPECT_TRUE(
        out.ends_with("vorndb>     -> Query OK. 1 rows deleted.\n"
                      "vorndb>     -> Inserted 1 rows\n"
                      "vorndb> ┌────┬──────┐\n"
                      "│ id ┆ name │\n"
                      "╞════╪══════╡\n"
                      "│ 3  ┆ cap  │\n"
                      "├╌╌╌╌┼╌╌╌╌╌╌┤\n"
                      "│ 4  ┆ a;b  │\n"
                      "├╌╌╌╌┼╌╌╌╌╌╌┤\n"
                      "│ 5  ┆ c;   │\n"
                      "│    ┆ d    │\n"
                      "└────┴──────┘\n"
                      "3 rows in set\n"
                      "vorndb> "))
        << out;
  });
}

TEST_F(ShellInput, ByteOrderMarkAndCarriageReturnsChangeNothing) {
  test::write_file(dir_ / "setup.sql",
                   "\xEF\xBB\xBF"
                   "CREATE TABLE items (id INT PRIMARY KEY, name TEXT);\r\n"
                   "-- two rows\r\n"
                   "INSERT INTO items\r\n"
                   "  VALUES (1, 'pen'), (2, 'ink');\r\n");
  run_in_private_network([&] {
    const std::string out = run_piped(dir_.path(),
                                      "\xEF\xBB\xBF"
                                      "CREATE DATABASE shop;\r\n"
                                      "USE shop;\r\n"
                                      "SOURCE 'setup.sql';\r\n"
                                      "SELECT COUNT(*) FROM items;\r\n");
    EXPECT_EQ(out.find("Syntax Err"), std::string::npos) << out;
    EXPECT_NE(out.find("vorndb> Query OK. Database 'shop' created.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Running: CREATE TABLE items (id INT PRIMARY KEY, name TEXT)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("│ 2        │\n"), std::string::npos) << out;
  });
}

TEST_F(ShellInput, ControlCharactersInTheDataAreShownEscaped) {
  // A script can hold any byte inside a value; the rows it stores hold them too.
  test::write_file(dir_ / "rows.sql",
                   "CREATE TABLE notes (id INT PRIMARY KEY, body TEXT);\n"
                   "INSERT INTO notes VALUES (1, 'x\x1b[2J\x1b[31mred\x07\r\b\x7f');\n");
  run_in_private_network([&] {
    const std::string out =
        run_piped(dir_.path(), "CREATE DATABASE d;\nUSE d;\nSOURCE rows.sql;\nSELECT body FROM notes;\n");
    const std::string shown = "x\\x1b[2J\\x1b[31mred\\x07\\r\\x08\\x7f";
    EXPECT_NE(out.find("Running: INSERT INTO notes VALUES (1, '" + shown + "')\n"), std::string::npos) << out;
    EXPECT_NE(out.find("│ body" + std::string(shown.size() - 4, ' ') + " │\n"), std::string::npos) << out;
    EXPECT_NE(out.find("│ " + shown + " │\n"), std::string::npos) << out;
    // With colours off the only escape characters are the banner's two (clear the screen, go to the top).
    EXPECT_EQ(std::count(out.begin(), out.end(), '\x1b'), 2) << out;
    EXPECT_EQ(out.find_first_of("\r\b\x07\x7f"), std::string::npos) << out;
  });
}

}  // namespace
}  // namespace vorn::e2e
