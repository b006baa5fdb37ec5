// Collects typed lines into statements. Pure: lines in, commands out.
//
// A line is trimmed; an empty line and a line beginning with "--" do nothing; "exit" in any letter case
// leaves (a pending statement is dropped); every other line is added to the pending statement, followed by
// a line feed, so that a "--" or "//" comment at the end of a line ends there and does not swallow the lines
// after it. A line that ends with a ";" that ends a statement (outside quoted strings and comments, see
// statement_splitter.hpp) completes the statement: it is trimmed and loses every ";" at its end. A line whose
// last ";" is inside an open string or comment leaves the statement open.
#pragma once

#include <string>
#include <string_view>

#include "cli/statement_splitter.hpp"

namespace vorn::cli {

struct ShellCommand {
  enum class Kind {
    None,     // keep reading
    Exit,     // leave the shell
    Execute,  // send `statement`
    Source,   // run the script named in `statement` (its upper-case form begins with "SOURCE")
  };
  Kind kind = Kind::None;
  std::string statement;
};

class StatementCollector {
 public:
  ShellCommand feed(std::string_view line);
  // True while a statement is being collected; the shell then shows the continuation prompt.
  bool has_pending() const { return !pending_.empty(); }

 private:
  std::string pending_;
  // How the server would read on at the end of `pending_`, so that each line is read once.
  LexicalState pending_state_ = LexicalState::Text;
};

}  // namespace vorn::cli
