// Where the shell's typed lines come from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn::cli {

// A line editor on a terminal: it draws the prompt itself, lets the user move and edit within the line and
// recall earlier lines, and keeps what was typed in an in-memory history.
class LineReader {
 public:
  virtual ~LineReader() = default;
  // Shows `prompt` (which may hold ANSI escape sequences; they take no column) and reads one line, without
  // its line end. Nothing at the end of the input or on a read error.
  virtual std::optional<std::string> read_line(std::string_view prompt) = 0;
};

}  // namespace vorn::cli
