/*
 * Refuses a statement whose new name holds a control character. created_name picks the name out of
 * the statement, has_control_character scans its bytes, and shown escapes it for the error text. A
 * statement without a new name, or with an acceptable one, yields nothing.
 */
#include "sql/engine/name_rules.hpp"

#include <cstdio>
#include <string_view>
#include <type_traits>

namespace vorn::sql {
namespace {

// The parameter is unsigned because a plain char may be signed: the bytes of a non-ASCII letter
// would then be negative and count as below 0x20.
bool is_c0_or_delete(unsigned char c) { return c < 0x20 || c == 0x7F; }

// U+0080 to U+009F are the two bytes C2 80 to C2 9F in UTF-8.
bool is_c1_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
         static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (is_c0_or_delete(static_cast<unsigned char>(name[i])) || is_c1_at(name, i)) return true;
  }
  return false;
}

// The name with its control characters written as escapes (\n, \x01), so the answer stays one line.
std::string shown(std::string_view name) {
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (is_c0_or_delete(c)) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += ch;
    }
  }
  return out;
}

// The name a statement creates, or none.
std::optional<std::string_view> created_name(const Statement& statement) {
  // The view points into the statement and must not outlive it.
  return std::visit(
      [](const auto& s) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, stmt::CreateDatabase> || std::is_same_v<T, stmt::CreateTable>) {
          return std::string_view(s.name);
        } else if constexpr (std::is_same_v<T, stmt::CreateUser>) {
          return std::string_view(s.username);
        } else if constexpr (std::is_same_v<T, stmt::Backup>) {
          if (s.name) return std::string_view(*s.name);
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      statement);
}

}  // namespace

std::optional<std::string> refuse_control_characters(const Statement& statement) {
  const std::optional<std::string_view> name = created_name(statement);
  if (!name || !has_control_character(*name)) return std::nullopt;
  return "Error: Invalid name '" + shown(*name) + "': names may not contain control characters.";
}

}  // namespace vorn::sql
