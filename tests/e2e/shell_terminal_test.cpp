// The real shell on a pseudo-terminal 30 columns wide against the real server: colours without any switch,
// bold cyan header cells, and a table wider than the terminal narrowed with its text wrapped inside the
// cells; NO_COLOR turns the colours off and keeps the narrowing; a wider terminal draws the next table whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/support/shell_fixture.hpp"

namespace vorn::e2e {
namespace {

using ShellTerminal = ShellEndToEnd;

constexpr TerminalSize kNarrow{30, 40};

// The terminal shows every line end as "\r\n".
std::string as_terminal_shows(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '\n') shown.push_back('\r');
    shown.push_back(c);
  }
  return shown;
}

std::string expected_wrapped_table(const Paint& paint) {
  const auto header = [&](std::string_view text) { return paint("1;36", text); };
  // Natural width 47: the first column is narrowed from 38 to 21 so that each line is 30 columns.
  return "┌───────────────────────┬────┐\n"
         "│ " +
         header("'a fairly long text") + "   ┆ " + header("42") +
         " │\n"
         "│ " +
         header("that will not fit'") +
         "    ┆    │\n"
         "╞═══════════════════════╪════╡\n"
         "│ a fairly long text    ┆ 42 │\n"
         "│ that will not fit     ┆    │\n"
         "└───────────────────────┴────┘\n";
}

TEST_F(ShellTerminal, TableWiderThanTheTerminalIsNarrowedAndHeadersAreBoldCyan) {
  const ColourCase cases[] = {
      {"a terminal and no switch", {}, true},
      {"NO_COLOR on a terminal", {"NO_COLOR=1"}, false},
  };
  run_in_private_network([&] {
    ServerProcess server(dir_.path(), kShellPort);
    server.start_and_wait();
    for (const ColourCase& c : cases) {
      SCOPED_TRACE(c.name);
      const Paint paint{c.colours};
      // The line editor draws the prompt (see editor_prompt).
      const std::string prompt = as_terminal_shows(editor_prompt(paint));
      auto shell = start_shell(dir_.path(), c.env, kNarrow);
      ASSERT_TRUE(shell->wait_for_output(prompt)) << shell->out();
      // Typed only once the line editor reads keys: the terminal itself would echo what is typed before.
      ASSERT_TRUE(shell->wait_for_key_input());
      shell->write_input("SELECT 'a fairly long text that will not fit', 42;\n");
      ASSERT_TRUE(shell->wait_for_output(prompt, shell->out().find(prompt) + 1)) << shell->out();
      ASSERT_TRUE(shell->wait_for_key_input());
      shell->write_input("exit\n");
      EXPECT_EQ(shell->wait_for_exit(), 0);

      // The line editor draws the echo of the typed line itself, with its own way of going on at the
      // terminal's edge; everything before and after it is compared byte for byte.
      const std::string& out = shell->out();
      const std::string before = as_terminal_shows(connected_greeting(paint) + editor_prompt(paint));
      const std::size_t echo_end = out.find(";\r\n", before.size());
      ASSERT_NE(echo_end, std::string::npos) << out;
      EXPECT_EQ(out.substr(0, before.size()), before);
      EXPECT_EQ(out.substr(echo_end + 3),
                as_terminal_shows(expected_wrapped_table(paint) + paint("1", "1") + " row in set\n" +
                                  editor_prompt(paint) + "exit\nBye!\n"));
    }
  });
}

TEST_F(ShellTerminal, EachTableFitsTheTerminalWidthOfItsMoment) {
  run_in_private_network([&] {
    ServerProcess server(dir_.path(), kShellPort);
    server.start_and_wait();
    auto shell = start_shell(dir_.path(), {"NO_COLOR=1"}, kNarrow);
    ASSERT_TRUE(shell->wait_for_output("vorndb> ")) << shell->out();
    ASSERT_TRUE(shell->wait_for_key_input());
    shell->write_input("SELECT 'a fairly long text that will not fit', 42;\n");
    ASSERT_TRUE(shell->wait_for_output("row in set\r\nvorndb> ")) << shell->out();
    const std::size_t widened_at = shell->out().size();
    shell->resize_terminal({60, 40});
    ASSERT_TRUE(shell->wait_for_key_input());
    shell->write_input("SELECT 'a fairly long text that will not fit', 42;\n");
    ASSERT_TRUE(shell->wait_for_output("row in set\r\nvorndb> ", widened_at)) << shell->out();

    const std::string narrow = as_terminal_shows(expected_wrapped_table(Paint{}));
    const std::string natural = as_terminal_shows(
        "┌────────────────────────────────────────┬────┐\n"
        "│ 'a fairly long text that will not fit' ┆ 42 │\n"
        "╞════════════════════════════════════════╪════╡\n"
        "│ a fairly long text that will not fit   ┆ 42 │\n"
        "└────────────────────────────────────────┴────┘\n");
    EXPECT_NE(shell->out().substr(0, widened_at).find(narrow), std::string::npos) << shell->out();
    EXPECT_NE(shell->out().find(natural, widened_at), std::string::npos) << shell->out();
  });
}

// Terminal columns of a line of these tests' output: ASCII and box-drawing characters only, one column each.
std::size_t columns_of(std::string_view line) {
  return static_cast<std::size_t>(std::count_if(
      line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Starts the real shell against a server on a terminal of `size` with colours off and waits for its prompt.
struct TerminalSession {
  TerminalSession(const std::filesystem::path& dir, TerminalSize size) : server(dir, kShellPort) {
    server.start_and_wait();
    shell = start_shell(dir, {"NO_COLOR=1"}, size);
    EXPECT_TRUE(shell->wait_for_output("vorndb> ")) << shell->out();
  }
  // Types `keys` once the line editor reads, then waits for the next prompt after what is there now.
  bool type(std::string_view keys, std::string_view until = "vorndb> ") {
    const std::size_t from = shell->out().size();
    return shell->wait_for_key_input() && shell->write_input(keys) && shell->wait_for_output(until, from);
  }

  ServerProcess server;
  std::unique_ptr<ChildProcess> shell;
};

TEST_F(ShellTerminal, ArrowUpRecallsALineThatCanBeMovedInAndEdited) {
  run_in_private_network([&] {
    TerminalSession session(dir_.path(), {80, 24});
    ASSERT_TRUE(session.type("SELECT 'abc';\n", "row in set\r\nvorndb> ")) << session.shell->out();
    const std::size_t edited_from = session.shell->out().size();
    // Up recalls the line; Left twice puts the cursor before "';"; the d goes in there.
    ASSERT_TRUE(session.type("\x1b[A\x1b[D\x1b[Dd\n", "row in set\r\nvorndb> ")) << session.shell->out();
    // Home and End move to either end of the recalled line; Ctrl-A and Ctrl-E too.
    const std::size_t moved_from = session.shell->out().size();
    ASSERT_TRUE(session.type("\x1b[A\x1b[H\x1b[F\x01\x05\x1b[D\x1b[D e\n", "row in set\r\nvorndb> "))
        << session.shell->out();
    const std::string edited = session.shell->out().substr(edited_from, moved_from - edited_from);
    const std::string moved = session.shell->out().substr(moved_from);
    EXPECT_NE(edited.find("│ 'abcd' │\r\n╞════════╡\r\n│ abcd   │"), std::string::npos) << edited;
    EXPECT_NE(moved.find("│ abcd e   │"), std::string::npos) << moved;
    EXPECT_EQ(session.shell->out().find("Syntax Err"), std::string::npos) << session.shell->out();
  });
}

TEST_F(ShellTerminal, EndOfInputEndsTheLineAfterThePrompt) {
  run_in_private_network([&] {
    TerminalSession session(dir_.path(), {80, 24});
    ASSERT_TRUE(session.shell->wait_for_key_input());
    session.shell->write_input("\x04");  // Ctrl-D
    EXPECT_EQ(session.shell->wait_for_exit(), 0);
    const std::string& out = session.shell->out();
    const std::size_t prompt = out.rfind("vorndb> ");
    ASSERT_NE(prompt, std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n")) << out;
    EXPECT_EQ(out.find("Bye!"), std::string::npos) << out;
  });
}

TEST_F(ShellTerminal, NoLineIsWiderThanANarrowTerminal) {
  constexpr TerminalSize kForty{40, 60};
  run_in_private_network([&] {
    TerminalSession session(dir_.path(), kForty);
    // Fits with its columns narrowed to a readable width.
    ASSERT_TRUE(session.type("SELECT 'first column text', 'second column text', 'third';\n",
                             "row in set\r\nvorndb> "))
        << session.shell->out();
    const std::size_t rows_from = session.shell->out().size();
    // Does not fit even so: one block of name and value lines per row.
    ASSERT_TRUE(session.type("SELECT 'one', 'two', 'three', 'four', 'five', 'six', 'seven';\n",
                             "row in set\r\nvorndb> "))
        << session.shell->out();
    const std::string& out = session.shell->out();
    EXPECT_NE(out.find("┌─────────────┬──────────────┬─────────┐"), std::string::npos) << out;
    EXPECT_NE(
        out.find("── row 1 ───────────────────────────────\r\n'one'   | one\r\n'two'   | two\r\n", rows_from),
        std::string::npos)
        << out;
    const std::string after_typing = out.substr(out.find("┌"));
    for (std::size_t start = 0; start < after_typing.size();) {
      const std::size_t end = std::min(after_typing.find("\r\n", start), after_typing.size());
      const std::string_view line = std::string_view(after_typing).substr(start, end - start);
      if (!line.starts_with("vorndb> ")) {
        EXPECT_LE(columns_of(line), kForty.columns) << line;
      }
      start = end + 2;
    }
  });
}

TEST_F(ShellTerminal, StandardErrorColoursFollowStandardErrorAlone) {
  run_in_private_network([&] {
    ServerProcess server(dir_.path(), kShellPort);
    server.start_and_wait();
    auto shell = start_shell(dir_.path(), {}, TerminalSize{80, 24}, TerminalFor::StandardErrorOnly);
    shell->write_input("SELECT * FROM;\nSOURCE;\n");
    shell->close_input();
    EXPECT_EQ(shell->wait_for_exit(), 0);
    // Standard output is a pipe: no colours there; standard error is a terminal: its own are on.
    EXPECT_EQ(shell->out().find("\x1b[1;92m"), std::string::npos) << shell->out();
    EXPECT_NE(shell->out().find("vorndb> "), std::string::npos) << shell->out();
    EXPECT_NE(shell->err().find("\x1b[33mUsage: SOURCE 'path/to/file.sql';\x1b[0m\r\n"), std::string::npos)
        << shell->err();
  });
}

}  // namespace
}  // namespace vorn::e2e
