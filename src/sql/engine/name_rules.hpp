#pragma once
// The one rule every new name of a database, table, user or backup meets besides the parser's: it holds no
// control character (below U+0020, U+007F, U+0080 to U+009F). Such a name would break the lines of the
// log and of the shell's answers, and a backup name is a folder name on disk.
#include <optional>
#include <string>

#include "sql/parser/statement.hpp"

namespace vorn::sql {

// The refusal of a statement that would create a name with a control character (CREATE DATABASE, CREATE
// TABLE, CREATE USER, BACKUP), e.g. "Error: Invalid name 'x\ny': names may not contain control
// characters." with the characters escaped; none for every other statement.
std::optional<std::string> refuse_control_characters(const Statement& statement);

}  // namespace vorn::sql
