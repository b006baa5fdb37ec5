#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "../console.hpp"

namespace vorn::cli {
namespace {

// What the shell changed, as it was before. Kept in plain statics: it is put back from an exit handler, a
// terminate handler and the console's control handler thread, where no object of ours may be alive.
HANDLE g_console = INVALID_HANDLE_VALUE;
DWORD g_output_mode = 0;
bool g_mode_changed = false;
UINT g_output_code_page = 0;
UINT g_input_code_page = 0;
volatile LONG g_restored = 1;
std::terminate_handler g_previous_terminate = nullptr;

// Puts the console back once, whichever way out comes first.
void restore_console() {
  if (InterlockedExchange(&g_restored, 1) != 0) return;
  if (g_mode_changed) SetConsoleMode(g_console, g_output_mode);
  if (g_output_code_page != 0) SetConsoleOutputCP(g_output_code_page);
  if (g_input_code_page != 0) SetConsoleCP(g_input_code_page);
  if (g_console != INVALID_HANDLE_VALUE) CloseHandle(g_console);
  g_console = INVALID_HANDLE_VALUE;
}

void restore_at_exit() { restore_console(); }

[[noreturn]] void restore_then_terminate() {
  restore_console();
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

// The interrupt and close keys end the process as before; the console is put back first.
BOOL WINAPI restore_on_control(DWORD) {
  restore_console();
  return FALSE;
}

}  // namespace

ConsoleSetup::ConsoleSetup() {
  g_output_code_page = GetConsoleOutputCP();
  g_input_code_page = GetConsoleCP();
  InterlockedExchange(&g_restored, 0);
  std::atexit(restore_at_exit);
  g_previous_terminate = std::set_terminate(restore_then_terminate);
  SetConsoleCtrlHandler(restore_on_control, TRUE);
  // The box-drawing borders and the check mark are written as UTF-8.
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  g_console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  if (g_console == INVALID_HANDLE_VALUE) return;
  if (GetConsoleMode(g_console, &g_output_mode)) {
    g_mode_changed = SetConsoleMode(g_console, g_output_mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
}

ConsoleSetup::~ConsoleSetup() {
  restore_console();
  SetConsoleCtrlHandler(restore_on_control, FALSE);
}

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }
bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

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
