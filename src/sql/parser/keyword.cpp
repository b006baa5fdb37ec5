/*
 * Maps keywords to their debug names and upper-cased words back to keywords. Both directions rest
 * on one array of names indexed by the keyword's number; the look-up table is built from it on
 * first use, with two aliases added by hand.
 */
#include "sql/parser/keyword.hpp"

#include <array>
#include <cassert>
#include <string>
#include <utility>
#include <vector>

namespace vorn::sql {
namespace {

// Each name must stand at the position of its enumerator, so a new keyword goes into the same
// place in both lists.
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
// Ties the count to the last enumerator. It does not notice two names in the wrong order.
static_assert(static_cast<std::size_t>(Keyword::End) + 1 == kKeywordCount);

// The spellings of the keywords, bucketed by length for the look-up: the upper-cased names.
struct SpellingTable {
  static constexpr std::size_t kLongest = 10;  // "REFERENCES"
  std::array<std::vector<std::pair<std::string, Keyword>>, kLongest + 1> by_length;

  SpellingTable() {
    for (std::size_t i = 0; i < kKeywordCount; ++i) {
      const auto keyword = static_cast<Keyword>(i);
      // Left out so that the aliases below are the only entries for these words; a bucket is
      // searched from the front, and the first match wins.
      if (keyword == Keyword::Boolean || keyword == Keyword::String) continue;
      std::string upper(kNames[i]);
      for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      }
      // The length indexes by_length, so a longer keyword needs a larger kLongest, and a larger
      // kLongestKeyword in the lexer.
      assert(upper.size() <= kLongest);
      by_length[upper.size()].emplace_back(std::move(upper), keyword);
    }
    by_length[7].emplace_back("BOOLEAN", Keyword::Bool);
    by_length[6].emplace_back("STRING", Keyword::Text);
  }
};

}  // namespace

std::string_view keyword_name(Keyword keyword) {
  auto index = static_cast<std::size_t>(keyword);
  assert(index < kKeywordCount);
  return kNames[index];
}

std::optional<Keyword> keyword_for_spelling(std::string_view upper_word) {
  // Built once, on the first call; C++ makes concurrent first calls wait for it.
  static const SpellingTable kTable;
  // Must come before the indexing below. An empty word finds bucket 0, which has no entries.
  if (upper_word.size() > SpellingTable::kLongest) return std::nullopt;
  for (const auto& [spelling, keyword] : kTable.by_length[upper_word.size()]) {
    if (spelling == upper_word) return keyword;
  }
  return std::nullopt;
}

}  // namespace vorn::sql
