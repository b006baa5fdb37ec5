#include "sql/parser/keyword.hpp"

#include <array>
#include <cassert>

namespace vorn::sql {
namespace {

constexpr std::array<std::string_view, kKeywordCount> kNames = {
    "Create", "Drop",      "Use",        "Database", "Table",  "Insert",    "Into",      "Values",
    "Select", "From",      "Where",      "Update",   "Set",    "Delete",    "BackUp",    "Restore",
    "Show",   "Databases", "Tables",     "Describe", "Desc",   "Int",       "Serial",    "Float",
    "Double", "Bool",      "Boolean",    "Text",     "String", "Timestamp", "UUID",      "Primary",
    "Key",    "Foreign",   "References", "And",      "Or",     "Not",       "Null",      "Is",
    "Login",  "User",      "With",       "Password", "Order",  "By",        "Asc",       "Limit",
    "Offset", "True",      "False",      "Sum",      "Count",  "Avg",       "Min",       "Max",
    "If",     "Exists",    "All",        "Distinct", "As",     "On",        "Join",      "Inner",
    "Left",   "Right",     "Outer",      "Full",     "Cross",  "Union",     "Intersect", "Except",
    "Group",  "Having",    "Between",    "Like",     "In",     "Case",      "When",      "Then",
    "Else",   "End",
};
static_assert(static_cast<std::size_t>(Keyword::End) + 1 == kKeywordCount);

constexpr bool equals_upper(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view keyword_name(Keyword keyword) {
  auto index = static_cast<std::size_t>(keyword);
  assert(index < kKeywordCount);
  return kNames[index];
}

std::optional<Keyword> keyword_for_spelling(std::string_view upper_word) {
  if (upper_word == "BOOLEAN") return Keyword::Bool;
  if (upper_word == "STRING") return Keyword::Text;
  // The longest spelling is "REFERENCES"; longer words are never keywords.
  if (upper_word.empty() || upper_word.size() > 10) return std::nullopt;
  for (std::size_t i = 0; i < kKeywordCount; ++i) {
    if (equals_upper(kNames[i], upper_word)) return static_cast<Keyword>(i);
  }
  return std::nullopt;
}

}  // namespace vorn::sql
