// The real shell on a pseudo-terminal 30 columns wide against the real server: colours without any switch,
// bold cyan header cells, and a table wider than the terminal narrowed with its text wrapped inside the
// cells; NO_COLOR turns the colours off and keeps the narrowing; a wider terminal draws the next table whole.
#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace vorn::e2e
