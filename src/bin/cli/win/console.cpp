#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "../console.hpp"

namespace vorn::cli {

void enable_virtual_terminal_output() {
  // The box-drawing borders and the check mark are written as UTF-8.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
  if (console == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(console, &mode)) SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  CloseHandle(console);
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

std::optional<std::size_t> terminal_columns() {
  if (!stdout_is_terminal()) return std::nullopt;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return static_cast<std::size_t>(columns);
}

}  // namespace vorn::cli
#endif
