/*
 * Runs a shell session from banner to exit code. After the login, typed lines go through a
 * StatementCollector, whose commands either send one statement or run a script; both ways end in
 * execute_and_print, which prints the answer or the error and lets the session go on. All normal
 * output passes through one ShellOutput, whose StdoutUnwritable exception unwinds from any depth
 * to main, where it becomes the exit code.
 */
#include "cli/shell.hpp"

#include <optional>
#include <string>
#include <vector>

#include "cli/script.hpp"
#include "cli/shell_settings.hpp"
#include "cli/statement_collector.hpp"
#include "cli/table_answer.hpp"
#include "cli/table_renderer.hpp"
#include "cli/text.hpp"

namespace vorn::cli {
namespace {

constexpr std::string_view kHost = "127.0.0.1";
constexpr std::uint16_t kPort = 8888;
constexpr std::string_view kUser = "admin";
constexpr std::string_view kRule = "--------------------------------------------------";

// The first sequence clears the screen and moves the cursor to row 1, column 1.
void print_banner(ShellOutput& output) {
  output.out("\x1b[2J\x1b[1;1H");
  output.out(kRule, Style::BrightBlue);
  output.out("\n  ");
  output.out("VornDB CLI", Style::BoldCyan);
  output.out(" v12.5\n");
  output.out("  Powered by vorndb-client\n");
  output.out("  Type 'help' for commands or 'exit' to quit.\n");
  output.out(kRule, Style::BrightBlue);
  output.out("\n");
}

// An empty answer prints nothing, an answer that does not parse as a table is shown as a message,
// and a table without rows is reported without its header.
void print_answer(std::string_view answer, ShellOutput& output) {
  if (answer.empty()) return;
  const auto table = parse_table_answer(answer, output.styles_table_headers());
  if (!table) {
    output.out(visible_text(answer), Style::Green);
    output.out("\n");
    return;
  }
  if (table->row_count == 0) {
    output.out("Empty set", Style::Yellow);
    output.out("\n");
    return;
  }
  output.out(render_table(table->header, table->rows, output.table_width_limit()));
  output.out("\n");
  output.out(std::to_string(table->row_count), Style::Bold);
  output.out(table->row_count == 1 ? " row in set\n" : " rows in set\n");
}

// Line feeds, not blanks, so that a "--" or "//" comment at the end of a line ends with it.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    // Tests the text so far, not the position: "a", "", "b" give "a\n\nb", but empty lines at the
    // front add no line feed.
    if (!joined.empty()) joined.push_back('\n');
    joined.append(line);
  }
  return joined;
}

void print_error(std::string_view label, const client::ClientError& error, ShellOutput& output) {
  output.err(label, Style::BoldRed);
  output.err(" " + visible_text(error.fmt()) + "\n");
}

// Shows the prompt and reads the next typed line; nothing at the end of the input.
std::optional<std::string> read_line(const ShellContext& context, bool pending, ShellOutput& output) {
  const std::string_view prompt = pending ? "    -> " : "vorndb> ";
  const Style style = pending ? Style::BoldGreen : Style::BoldBrightGreen;
  if (context.line_editor != nullptr) {
    // The editor draws the prompt itself, past this output's buffer, so text still waiting there
    // must come out first.
    output.flush();
    return context.line_editor->read_line(output.painted(prompt, style));
  }
  output.out(prompt, style);
  output.flush();
  std::string line;
  // A last line without a line end is still returned; getline fails only once there is nothing
  // left to read.
  if (!std::getline(context.in, line)) return std::nullopt;
  return line;
}

// The prompt loop; returns when the user leaves or the input ends.
void read_statements(const ShellContext& context, ShellConnection& connection, ShellOutput& output) {
  StatementCollector collector;
  for (bool first = true;; first = false) {
    std::optional<std::string> line = read_line(context, collector.has_pending(), output);
    // A statement still waiting for its ";" when the input ends is dropped, not sent.
    if (!line) {
      // On a terminal the user's own prompt would follow ours on the same line.
      if (context.stdout_is_terminal) output.out("\n");
      return;
    }
    // A byte-order mark can stand only at the start of the input, so later lines are passed on as
    // they are.
    ShellCommand command = collector.feed(first ? without_byte_order_mark(*line) : *line);
    switch (command.kind) {
      case ShellCommand::Kind::None:
        break;
      case ShellCommand::Kind::Exit:
        output.out("Bye!\n");
        return;
      case ShellCommand::Kind::Execute:
        execute_and_print(connection, command.statement, output);
        break;
      case ShellCommand::Kind::Source:
        run_source_command(connection, command.statement, output);
        break;
    }
  }
}

int run_shell(const ShellContext& context, ShellOutput& output) {
  print_banner(output);
  const ShellSettings settings = ShellSettings::from_environment(context.environment);
  output.out("Connecting to " + std::string(kHost) + ":" + std::to_string(kPort) + " as " +
             std::string(kUser) + "... ");
  // The message has no line end yet; without the flush it could stay in the buffer while the
  // connection is being made.
  output.flush();
  auto connection = context.connect(ConnectRequest{std::string(kHost), kPort, std::string(kUser),
                                                   settings.password, settings.trust_anchor});
  if (!connection) {
    // Ends the "Connecting to" line, which is still open, so that the error starts on its own
    // line.
    output.err("\n");
    print_error("Connection Failed:", connection.error(), output);
    return 1;  // a script that runs the shell must see that nothing was done
  }
  output.out("Success!", Style::BoldGreen);
  output.out("\n✓ Connected via TLS 1.3\n\n");

  read_statements(context, **connection, output);
  (*connection)->close();
  // Brings a late write failure to light while main can still turn it into exit code 101.
  output.flush();
  return 0;
}

}  // namespace

int main(const ShellContext& context) {
  ShellOutput output(context.out, context.err,
                     colours_enabled(context.environment, context.stdout_is_terminal),
                     colours_enabled(context.environment, context.stderr_is_terminal),
                     context.stdout_is_terminal, context.terminal_columns);
  try {
    return run_shell(context, output);
  } catch (const StdoutUnwritable&) {
    // Written to the stream directly: ShellOutput::err flushes standard output first and would
    // throw again, this time outside the try block.
    context.err << "Error: cannot write to standard output\n";
    context.err.flush();
    return 101;
  }
}

void execute_and_print(ShellConnection& connection, std::string_view text, ShellOutput& output) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return;
  // Comment lines go before the second trim, because removing them can leave blank lines at either
  // end.
  const std::string statement(trim(join_lines(non_comment_lines(trimmed))));
  // Text made of comment lines alone ends here, as a lone ";" does at the check above, since the
  // collector has already removed the semicolon.
  if (statement.empty()) return;
  auto answer = connection.query(statement);
  if (!answer) {
    print_error("ERROR:", answer.error(), output);
    return;
  }
  print_answer(*answer, output);
  // Shows each answer before the next statement of a script is sent.
  output.flush();
}

void run_source_command(ShellConnection& connection, std::string_view statement, ShellOutput& output) {
  const auto path = source_path(statement);
  if (!path) {
    output.err("Usage: SOURCE 'path/to/file.sql';", Style::Yellow);
    output.err("\n");
    return;
  }
  output.out("Reading script:", Style::Blue);
  output.out(" " + *path + "\n");
  // A relative path is resolved against the working folder of the process.
  const ScriptFile script = read_script_file(*path);
  if (!script.text) {
    output.err("Failed to read file:", Style::Red);
    output.err(" " + script.error + "\n");
    return;
  }
  for (const std::string& script_statement : script_statements(*script.text)) {
    output.out("Running: " + visible_text(script_statement), Style::Grey);
    output.out("\n");
    // Script statements do not pass through the collector, so "exit" or SOURCE inside a script is
    // sent to the server like any other statement.
    execute_and_print(connection, script_statement, output);
  }
  output.out("Script execution finished.", Style::Blue);
  output.out("\n");
}

}  // namespace vorn::cli
