// vorndb_cli: the interactive shell of VornDB. It has no options; see cli/shell.hpp.
#include <csignal>
#include <iostream>

#include "cli/client_connection.hpp"
#include "cli/console.hpp"
#include "cli/environment.hpp"
#include "cli/line_editor.hpp"
#include "cli/shell.hpp"

int main() {
#ifdef SIGPIPE
  // A closed standard output must end the shell with exit code 101, not with the signal.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  const vorn::cli::ConsoleSetup console;
  const auto line_editor = vorn::cli::open_terminal_line_editor();
  const vorn::cli::ShellContext context{
      .in = std::cin,
      .out = std::cout,
      .err = std::cerr,
      .environment = vorn::cli::process_environment(),
      .stdout_is_terminal = vorn::cli::stdout_is_terminal(),
      .terminal_columns = vorn::cli::terminal_columns,
      .connect = vorn::cli::library_connector(),
      .stderr_is_terminal = vorn::cli::stderr_is_terminal(),
      .line_editor = line_editor.get(),
  };
  return vorn::cli::main(context);
}
