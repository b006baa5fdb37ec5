// Script files and statement text: what the SOURCE command reads and what is sent of a statement. Pure
// except for read_script_file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::cli {

// The lines of the text whose text without leading white space does not begin with "--", unchanged.
std::vector<std::string> non_comment_lines(std::string_view text);

// The path of a SOURCE statement: what follows its first blank, trimmed, then stripped of single quotes and
// then of double quotes at both ends. Nothing when the statement has no blank.
std::optional<std::string> source_path(std::string_view statement);

// The statements of a script: the text between the semicolons that end statements (not those inside quoted
// strings or comments, see statement_splitter.hpp), each line trimmed, empty lines and lines beginning with
// "--" left out, the rest joined with line feeds (a comment at the end of a line ends there). Empty
// statements are dropped. A byte-order mark at the start is no part of the script.
std::vector<std::string> script_statements(std::string_view script);

struct ScriptFile {
  std::optional<std::string> text;
  std::string error;  // when there is no text: why the file could not be read
};
// The whole file, which must be UTF-8 (with or without a byte-order mark).
ScriptFile read_script_file(const std::filesystem::path& path);

}  // namespace vorn::cli
