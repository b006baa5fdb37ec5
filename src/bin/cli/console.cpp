/*
 * Answers the shell's questions about its terminal with isatty and ioctl; the console setup has
 * nothing to do or undo here.
 */
#ifndef _WIN32
#include "cli/console.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

namespace vorn::cli {

ConsoleSetup::ConsoleSetup() = default;
ConsoleSetup::~ConsoleSetup() = default;

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

std::optional<std::size_t> terminal_columns() {
  if (!stdout_is_terminal()) return std::nullopt;
  winsize size{};
  // A reported width of 0 counts as unknown, so that no table is fitted into zero columns.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

}  // namespace vorn::cli
#endif
