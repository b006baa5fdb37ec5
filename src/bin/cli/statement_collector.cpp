/*
 * Gathers trimmed lines until one ends a statement, carrying the lexical state from line to line
 * so that earlier text is not scanned again. Completing a statement or leaving resets both the
 * text and the state.
 */
#include "cli/statement_collector.hpp"

#include "cli/text.hpp"

namespace vorn::cli {

ShellCommand StatementCollector::feed(std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return {};
  if (equals_ignoring_ascii_case(trimmed, "exit")) {
    pending_.clear();
    pending_state_ = LexicalState::Text;
    return {ShellCommand::Kind::Exit, {}};
  }
  if (trimmed.starts_with("--")) return {};
  // Needs the state from before this line, so it must run before pending_state_ is updated.
  // "SELECT 1 -- a;" does not complete: its semicolon is inside a comment, which the added line
  // feed then closes.
  const bool complete = ends_statement(trimmed, pending_state_);
  pending_.append(trimmed).push_back('\n');  // so that a comment ends with its line
  pending_state_ = lexical_state_after("\n", lexical_state_after(trimmed, pending_state_));
  if (!complete) return {};

  std::string statement(trim(pending_));
  pending_.clear();
  pending_state_ = LexicalState::Text;
  while (!statement.empty() && statement.back() == ';') statement.pop_back();
  const auto kind = starts_with_ignoring_ascii_case(statement, "SOURCE") ? ShellCommand::Kind::Source
                                                                         : ShellCommand::Kind::Execute;
  return {kind, std::move(statement)};
}

}  // namespace vorn::cli
