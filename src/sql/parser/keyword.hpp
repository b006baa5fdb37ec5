#pragma once
// The keywords of the SQL dialect. The order of the enumerators is fixed: it is the keyword's number.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::sql {

enum class Keyword : std::uint8_t {
  Create,
  Drop,
  Use,
  Database,
  Table,
  Insert,
  Into,
  Values,
  Select,
  From,
  Where,
  Update,
  Set,
  Delete,
  BackUp,
  Restore,
  Show,
  Databases,
  Tables,
  Describe,
  Desc,
  Int,
  Serial,
  Float,
  Double,
  Bool,
  Boolean,
  Text,
  String,
  Timestamp,
  UUID,
  Primary,
  Key,
  Foreign,
  References,
  And,
  Or,
  Not,
  Null,
  Is,
  Login,
  User,
  With,
  Password,
  Order,
  By,
  Asc,
  Limit,
  Offset,
  True,
  False,
  Sum,
  Count,
  Avg,
  Min,
  Max,
  If,
  Exists,
  All,
  Distinct,
  As,
  On,
  Join,
  Inner,
  Left,
  Right,
  Outer,
  Full,
  Cross,
  Union,
  Intersect,
  Except,
  Group,
  Having,
  Between,
  Like,
  In,
  Case,
  When,
  Then,
  Else,
  End,
};

inline constexpr std::size_t kKeywordCount = 82;

// The keyword's debug name, as it appears in messages: "Select", "BackUp", "UUID".
std::string_view keyword_name(Keyword keyword);

// The keyword spelt by an upper-cased word, if any. "BOOLEAN" gives Bool and "STRING" gives Text, so
// Boolean and String are never the answer.
std::optional<Keyword> keyword_for_spelling(std::string_view upper_word);

}  // namespace vorn::sql
