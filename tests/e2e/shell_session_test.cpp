// The real shell fed through pipes (no terminal) against the real server: a whole session compared byte for
// byte with colours off and forced on, a server lost in the middle of a session, and a standard output that
// goes away.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/support/shell_fixture.hpp"

namespace vorn::e2e {
namespace {

using ShellSession = ShellEndToEnd;

// CRLF line ends, a comment line and a statement over two lines.
constexpr std::string_view kScript =
    "-- restock\r\n"
    "INSERT INTO items\r\n"
    "  VALUES (3, 'ink');\r\n"
    "SELECT COUNT(*) FROM items;\r\n";

constexpr std::string_view kSessionInput =
    "CREATE DATABASE shop;\n"
    "USE shop;\n"
    "CREATE TABLE items (id INT PRIMARY KEY,\n"
    "  name TEXT);\n"
    "\n"
    "-- nothing to send\n"
    "SELECT * FROM items;\n"
    "INSERT INTO items VALUES (1, 'pen'), (2, NULL);\n"
    "SELECT * FROM items;\n"
    "SELECT name FROM items WHERE id = 1;\n"
    "SELECT * FROM nowhere;\n"
    "SOURCE 'restock.sql';\n"
    "source missing.sql;\n"
    "  Exit  \n"
    "SELECT 'never sent';\n";

std::string expected_session_output(const Paint& paint) {
  const std::string prompt = paint("1;92", "vorndb> ");
  const std::string more = paint("1;32", "    -> ");
  return connected_greeting(paint) +                                               //
         prompt + paint("32", "Query OK. Database 'shop' created.") + "\n" +       //
         prompt + paint("32", "Database changed to 'shop'.") + "\n" +              //
         prompt + more + paint("32", "Query OK. Table 'items' created.") + "\n" +  //
         prompt + prompt + prompt + paint("33", "Empty set") + "\n" +  // after a blank and a comment
         prompt + paint("32", "Inserted 2 rows") + "\n" +              //
         prompt +
         "┌────┬──────┐\n"
         "│ id ┆ name │\n"
         "╞════╪══════╡\n"
         "│ 1  ┆ pen  │\n"
         "├╌╌╌╌┼╌╌╌╌╌╌┤\n"
         "│ 2  ┆ NULL │\n"
         "└────┴──────┘\n" +
         paint("1", "2") + " rows in set\n" +  //
         prompt +
         "┌──────┐\n"
         "│ name │\n"
         "╞══════╡\n"
         "│ pen  │\n"
         "└──────┘\n" +
         paint("1", "1") + " row in set\n" +                                     //
         prompt + paint("32", "Error: Table 'nowhere' does not exist") + "\n" +  //
         prompt + paint("34", "Reading script:") + " restock.sql\n" +            //
         // The statement is shown as sent: its lines joined with a line feed, so a comment ends with its
         // line.
         paint("38;2;100;100;100", "Running: INSERT INTO items\nVALUES (3, 'ink')") + "\n" +
         paint("32", "Inserted 1 rows") + "\n" +  //
         paint("38;2;100;100;100", "Running: SELECT COUNT(*) FROM items") + "\n" +
         "┌──────────┐\n"
         "│ COUNT(*) │\n"
         "╞══════════╡\n"
         "│ 3        │\n"
         "└──────────┘\n" +
         paint("1", "1") + " row in set\n" +                           //
         paint("34", "Script execution finished.") + "\n" +            //
         prompt + paint("34", "Reading script:") + " missing.sql\n" +  //
         prompt + "Bye!\n";
}

TEST_F(ShellSession, PipedSessionPrintsExactlyWithColoursOffAndForcedOn) {
  const ColourCase cases[] = {
      {"NO_COLOR", {"NO_COLOR=1"}, false},
      {"CLICOLOR_FORCE wins over NO_COLOR", {"CLICOLOR_FORCE=1", "NO_COLOR=1"}, true},
  };
  test::write_file(dir_ / "restock.sql", std::string(kScript));
  run_in_private_network([&] {
    for (const ColourCase& c : cases) {
      SCOPED_TRACE(c.name);
      std::filesystem::remove_all(dir_ / "data");  // each case starts with no database "shop"
      ServerProcess server(dir_.path(), kShellPort);
      server.start_and_wait();
      auto shell = start_shell(dir_.path(), c.env);
      shell->write_input(kSessionInput);
      shell->close_input();
      EXPECT_EQ(shell->wait_for_exit(), 0);
      const Paint paint{c.colours};
      EXPECT_EQ(shell->out(), expected_session_output(paint));
      EXPECT_EQ(shell->err(), paint("31", "Failed to read file:") + " No such file or directory\n");
    }
  });
}

TEST_F(ShellSession, LostServerGivesErrorLinesAndTheShellGoesOnToTheEndOfInput) {
  run_in_private_network([&] {
    ServerProcess server(dir_.path(), kShellPort);
    server.start_and_wait();
    auto shell = start_shell(dir_.path(), {"CLICOLOR_FORCE=1"});
    ASSERT_TRUE(shell->wait_for_output("vorndb> ")) << shell->err();
    shell->write_input("SELECT 1;\n");
    ASSERT_TRUE(shell->wait_for_output(" row in set\n")) << shell->err();

    server.send_signal(SIGKILL);
    ASSERT_TRUE(server.wait_for_exit().has_value());
    shell->write_input("SELECT 2;\n");
    ASSERT_TRUE(shell->wait_for_error("\n"));
    shell->write_input("SELECT 3;\n");
    shell->close_input();
    EXPECT_EQ(shell->wait_for_exit(), 0);

    // The I/O error's text depends on when the client noticed; after it the connection is closed.
    const std::string error = "\x1b[1;31mERROR:\x1b[0m ";
    const std::string& err = shell->err();
    ASSERT_TRUE(err.starts_with(error + "IO Error: ")) << err;
    EXPECT_GT(err.find('\n'), (error + "IO Error: ").size()) << err;
    EXPECT_EQ(err.substr(err.find('\n') + 1), error + "Protocol Error: Not connected\n");
    const std::string prompt = "\x1b[1;92mvorndb> \x1b[0m";
    EXPECT_TRUE(shell->out().ends_with(" row in set\n" + prompt + prompt + prompt)) << shell->out();
  });
}

TEST_F(ShellSession, StandardOutputThatGoesAwayEndsTheShellWithCode101) {
  run_in_private_network([&] {
    ServerProcess server(dir_.path(), kShellPort);
    server.start_and_wait();
    auto shell = start_shell(dir_.path(), {"NO_COLOR=1"});
    ASSERT_TRUE(shell->wait_for_output("vorndb> ")) << shell->err();
    shell->close_output();
    shell->write_input("SELECT 1;\n");
    EXPECT_EQ(shell->wait_for_exit(), 101);
    EXPECT_EQ(shell->err(), "Error: cannot write to standard output\n");
  });
}

}  // namespace
}  // namespace vorn::e2e
