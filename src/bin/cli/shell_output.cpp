/*
 * Paints text and writes it to the two streams, checking standard output after each write and
 * flush. A failure there is thrown as StdoutUnwritable, so callers need no checks of their own;
 * standard error is not checked.
 */
#include "cli/shell_output.hpp"

namespace vorn::cli {

ShellOutput::ShellOutput(std::ostream& out, std::ostream& err, bool out_colours, bool err_colours,
                         bool stdout_is_terminal,
                         std::function<std::optional<std::size_t>()> terminal_columns)
    : out_(out),
      err_(err),
      out_colours_(out_colours),
      err_colours_(err_colours),
      stdout_is_terminal_(stdout_is_terminal),
      terminal_columns_(std::move(terminal_columns)) {}

void ShellOutput::out(std::string_view text, Style style) {
  out_ << paint(text, style, out_colours_);
  check_out();
}

void ShellOutput::err(std::string_view text, Style style) {
  // May throw, in which case the error text is not written.
  flush();
  err_ << paint(text, style, err_colours_);
  err_.flush();
}

void ShellOutput::flush() {
  out_.flush();
  check_out();
}

std::optional<std::size_t> ShellOutput::table_width_limit() const {
  if (!stdout_is_terminal_ || !terminal_columns_) return std::nullopt;
  // Asked anew for each table, so a resized window takes effect at the next answer.
  return terminal_columns_();
}

void ShellOutput::check_out() {
  // A stream stays failed until it is cleared, so this also catches an earlier failure.
  if (!out_) throw StdoutUnwritable{};
}

}  // namespace vorn::cli
