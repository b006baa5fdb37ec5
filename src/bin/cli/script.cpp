/*
 * Turns SOURCE statements and script files into statements ready to send. The path is cut out of
 * the statement, the file is read and checked as a whole, and its text is split at statement ends
 * before each piece is cleaned line by line. Apart from the file reading, the functions work on
 * their arguments alone and keep no state.
 */
#include "cli/script.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cli/statement_splitter.hpp"
#include "cli/text.hpp"

namespace vorn::cli {
namespace {

std::string_view strip_both_ends(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// Trimming the result removes the line feed added after the last kept line. "SELECT 1\n  -- note\n
// FROM t" becomes "SELECT 1\nFROM t"; a piece of blanks and comment lines becomes empty, and
// script_statements drops it.
std::string statement_of_piece(std::string_view piece) {
  std::string statement;
  for (std::string_view line : split_lines(piece)) {
    const std::string_view trimmed = trim(line);
    if (!trimmed.empty() && !trimmed.starts_with("--")) statement.append(trimmed).push_back('\n');
  }
  return std::string(trim(statement));
}

std::string error_text(int error_number) {
  return std::error_code(error_number, std::system_category()).message();
}

}  // namespace

std::vector<std::string> non_comment_lines(std::string_view text) {
  std::vector<std::string> kept;
  for (std::string_view line : split_lines(text)) {
    if (!trim(line).starts_with("--")) kept.emplace_back(line);
  }
  return kept;
}

std::optional<std::string> source_path(std::string_view statement) {
  const std::size_t blank = statement.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view path = trim(statement.substr(blank + 1));
  path = strip_both_ends(path, '\'');
  // The order matters for nested quotes: '"a"' loses both kinds, while "'a'" loses the double
  // quotes and keeps the single ones.
  path = strip_both_ends(path, '"');
  return std::string(path);
}

std::vector<std::string> script_statements(std::string_view script) {
  script = without_byte_order_mark(script);
  std::vector<std::string> statements;
  for (const std::string_view piece : split_statements(script)) {
    std::string statement = statement_of_piece(piece);
    if (!statement.empty()) statements.push_back(std::move(statement));
  }
  return statements;
}

ScriptFile read_script_file(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {std::nullopt, error_text(errno)};
  std::string text;
  char buffer[8192];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno.
  const int error_number = errno;
  std::fclose(file);
  if (failed) return {std::nullopt, error_text(error_number)};
  if (!is_valid_utf8(text)) return {std::nullopt, "stream did not contain valid UTF-8"};
  return {std::move(text), {}};
}

}  // namespace vorn::cli
