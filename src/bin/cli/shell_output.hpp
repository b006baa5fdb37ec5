// Where the shell writes: standard output and standard error with their styles, and the terminal's width.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/style.hpp"

namespace vorn::cli {

// Thrown when standard output cannot be written or flushed; the shell then ends with exit code 101.
struct StdoutUnwritable {};

class ShellOutput {
 public:
  // Colours are switched for each stream on its own: whether standard error is a terminal does not follow
  // from standard output.
  ShellOutput(std::ostream& out, std::ostream& err, bool out_colours, bool err_colours,
              bool stdout_is_terminal, std::function<std::optional<std::size_t>()> terminal_columns);

  void out(std::string_view text, Style style = Style::Plain);
  // Flushes standard output first, so that the two streams appear in order on a terminal.
  void err(std::string_view text, Style style = Style::Plain);
  void flush();
  // The text as out() would write it.
  std::string painted(std::string_view text, Style style) const { return paint(text, style, out_colours_); }

  // Header cells are styled only when colours are on and standard output is a terminal.
  bool styles_table_headers() const { return out_colours_ && stdout_is_terminal_; }
  // The width tables must fit in: the terminal's, or nothing when standard output is no terminal.
  std::optional<std::size_t> table_width_limit() const;

 private:
  void check_out();

  std::ostream& out_;
  std::ostream& err_;
  bool out_colours_;
  bool err_colours_;
  bool stdout_is_terminal_;
  std::function<std::optional<std::size_t>()> terminal_columns_;
};

}  // namespace vorn::cli
