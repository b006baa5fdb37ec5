// The console the shell runs in. The Windows versions live in win/console.cpp.
#pragma once

#include <cstddef>
#include <optional>

namespace vorn::cli {

// Sets the console up for the shell while it lives (on Windows: virtual-terminal processing, so that ANSI
// escape sequences are interpreted, and UTF-8 code pages), and puts back what it changed on every way out:
// its own end, the program's exit, an uncaught exception and the interrupt key, which still ends the program
// the default way. Failures are ignored. Terminals elsewhere always interpret the sequences; there it does
// nothing (the line editor puts the terminal's own mode back itself).
class ConsoleSetup {
 public:
  ConsoleSetup();
  ~ConsoleSetup();
  ConsoleSetup(const ConsoleSetup&) = delete;
  ConsoleSetup& operator=(const ConsoleSetup&) = delete;
};

bool stdout_is_terminal();
bool stderr_is_terminal();

// Width of the terminal behind standard output in columns, or nothing when it is no terminal.
std::optional<std::size_t> terminal_columns();

}  // namespace vorn::cli
