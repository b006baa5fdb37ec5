// vorndb_cli: the interactive shell of VornDB. It has no options; see cli/shell.hpp.
#include <csignal>
#include <iostream>

#include "cli/client_connection.hpp"
#include "cli/console.hpp"
#include "cli/environment.hpp"
#include "cli/shell.hpp"

int main() {
#ifdef SIGPIPE
  // A closed standard output must end the shell with exit code 101, not with the signal.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  vorn::cli::enable_virtual_terminal_output();
  const vorn::cli::ShellContext context{
      std::cin,
      std::cout,
      std::cerr,
      vorn::cli::process_environment(),
      vorn::cli::stdout_is_terminal(),
      vorn::cli::terminal_columns,
      vorn::cli::library_connector(),
  };
  return vorn::cli::main(context);
}
