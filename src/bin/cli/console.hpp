// The console the shell runs in. The Windows versions live in win/console.cpp.
#pragma once

#include <cstddef>
#include <optional>

namespace vorn::cli {

// Lets the console interpret ANSI escape sequences (a no-op where terminals always do); failures are ignored.
void enable_virtual_terminal_output();

bool stdout_is_terminal();

// Width of the terminal behind standard output in columns, or nothing when it is no terminal.
std::optional<std::size_t> terminal_columns();

}  // namespace vorn::cli
