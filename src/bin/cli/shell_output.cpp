#include "cli/shell_output.hpp"

namespace vorn::cli {

ShellOutput::ShellOutput(std::ostream& out, std::ostream& err, bool colours, bool stdout_is_terminal,
                         std::function<std::optional<std::size_t>()> terminal_columns)
    : out_(out),
      err_(err),
      colours_(colours),
      stdout_is_terminal_(stdout_is_terminal),
      terminal_columns_(std::move(terminal_columns)) {}

void ShellOutput::out(std::string_view text, Style style) {
  out_ << paint(text, style, colours_);
  check_out();
}

void ShellOutput::err(std::string_view text, Style style) {
  flush();
  err_ << paint(text, style, colours_);
  err_.flush();
}

void ShellOutput::flush() {
  out_.flush();
  check_out();
}

std::optional<std::size_t> ShellOutput::table_width_limit() const {
  if (!stdout_is_terminal_ || !terminal_columns_) return std::nullopt;
  return terminal_columns_();
}

void ShellOutput::check_out() {
  if (!out_) throw StdoutUnwritable{};
}

}  // namespace vorn::cli
