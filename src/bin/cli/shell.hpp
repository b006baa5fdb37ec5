// The interactive shell: banner, login, prompt, statements, SOURCE scripts and printed answers.
//
// `cli::main` runs with the streams, environment, terminal and connector it is given, so tests can drive it
// with a fake connection and string streams; the program's main hands it the process's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/environment.hpp"
#include "cli/line_reader.hpp"
#include "cli/shell_output.hpp"
#include "vorndb/client.hpp"

namespace vorn::cli {

struct ConnectRequest {
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string password;
  std::filesystem::path trust_anchor;
};

// A logged-in connection as the shell uses it.
class ShellConnection {
 public:
  virtual ~ShellConnection() = default;
  virtual client::ClientResult<std::string> query(std::string_view statement) = 0;
  virtual void close() = 0;
};

using Connector =
    std::function<client::ClientResult<std::unique_ptr<ShellConnection>>(const ConnectRequest& request)>;

struct ShellContext {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
  Environment environment;
  bool stdout_is_terminal = false;
  std::function<std::optional<std::size_t>()> terminal_columns;
  Connector connect;
  bool stderr_is_terminal = false;  // colours on standard error follow it
  // Reads the typed lines when standard input and output are a terminal; otherwise lines are read from `in`
  // as they come.
  LineReader* line_editor = nullptr;
};

// Runs the shell until "exit", the end of input or a failed connection. Returns the exit code: 0, 1 when the
// connection could not be made, 101 when standard output cannot be written. A byte-order mark at the start of
// the input is skipped; at the end of the input a terminal gets a line end, so that what comes after the
// shell does not start behind its prompt.
int main(const ShellContext& context);

// Sends one statement (comment lines left out, the other lines joined with line feeds) and prints its answer
// or its error, control characters made visible. Sends nothing when no text is left.
void execute_and_print(ShellConnection& connection, std::string_view text, ShellOutput& output);

// Runs the script named in a SOURCE statement, statement by statement; failures are printed and do not stop
// it.
void run_source_command(ShellConnection& connection, std::string_view statement, ShellOutput& output);

}  // namespace vorn::cli
